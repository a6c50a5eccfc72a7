// The memory of one reader call: blocks taken and released one way, the work buffers the frame
// loader and the decoder share, and the release of them all with the source buffer.
#include "work_buffers.h"

#include "host_api.h"
#include "lzw_table.h"

// On a failed lock the block is freed, so that the handle stays null; what was allocated before
// stays for FreeWorkBuffers.
int AllocLockedBlock(ReaderContext* context, SIZE_T bytes, HGLOBAL* handle, void** contents) {
    *handle = GlobalAlloc(GHND, bytes);
    *contents = *handle ? GlobalLock(*handle) : nullptr;
    if (!*contents) {
        if (*handle) GlobalFree(*handle);
        *handle = nullptr;
        context->failure = READER_NO_RESOURCES;
        return 0;
    }
    return 1;
}

void FreeLockedBlock(HGLOBAL* handle) {
    if (!*handle) return;
    GlobalUnlock(*handle);
    GlobalFree(*handle);
    *handle = nullptr;
}

int AllocWorkBuffers(ReaderContext* context) {
    void* contents = nullptr;
    if (!AllocLockedBlock(context, DECODE_TABLE_BYTES, &context->tableHandle, &contents)) return 0;
    context->stringTable = (uint8_t*)contents;
    if (!AllocLockedBlock(context, PALETTE_BYTES, &context->globalPaletteHandle, &contents))
        return 0;
    context->globalPalette = (RGBQUAD*)contents;
    if (!AllocLockedBlock(context, PALETTE_BYTES, &context->localPaletteHandle, &contents))
        return 0;
    context->localPalette = (RGBQUAD*)contents;
    return 1;
}

void FreeWorkBuffers(ReaderContext* context) {
    // The pointers go with their blocks, so that nothing dangles into freed memory.
    FreeLockedBlock(&context->tableHandle);
    context->stringTable = nullptr;
    FreeLockedBlock(&context->globalPaletteHandle);
    context->globalPalette = nullptr;
    FreeLockedBlock(&context->localPaletteHandle);
    context->localPalette = nullptr;
    FreeLockedBlock(&context->sourceHandle);
    context->cursor = nullptr;
    context->end = nullptr;
}
