// The reader's source buffer and block walker: the whole stream copied into one zero-padded block,
// the decoder's work buffers, and the bounded skips over sub-block chains and extensions that
// every walk of the stream shares.
#include "source_buffer.h"

#include "gif_format.h"
#include "host_api.h"
#include "lzw_table.h"

// The host reads at most this many bytes per call.
#define READ_CHUNK_BYTES 32767

// Stands in for every Graphic Control field that lies beyond the end of the stream.
#define MISSING_FIELD 0xFF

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

// Skips up to count bytes as count fetches would: the fetchable bytes run up to and including
// the one at end, so the cursor never moves beyond end + 1. Computing the step in one go keeps
// the pointer inside the padded block (a pointer further out would not be valid to form).
static void SkipBytes(ReaderContext* context, uint32_t count) {
    if (context->cursor > context->end) return;
    uint32_t fetchable = (uint32_t)(context->end + 1 - context->cursor);
    uint32_t taken = count < fetchable ? count : fetchable;
    context->cursor += taken;
    context->consumed += taken;
}

static uint8_t FetchOr(ReaderContext* context, uint8_t missing) {
    uint8_t value;
    return FetchByte(context, &value) ? value : missing;
}

int LoadSourceBuffer(const WCHAR* path, HGLOBAL memHandle, ReaderContext* context) {
    // A block the caller handed over is a stream that exists, so failing to open it is not what
    // the stream says; a file that cannot be opened is taken for one that is not there.
    int fromMemory = !path || !path[0];
    context->failure = fromMemory && memHandle ? READER_NO_RESOURCES : READER_FAILURE_NONE;
    HDATAFILE file = DataFileReadOpenEx(path, memHandle);
    if (!file) return 0;
    context->failure = READER_NO_RESOURCES;
    uint32_t size = DataFileSizeEx(file);
    // The block's size is a 32-bit count on the host's side too: a stream too large to carry its
    // padding is refused rather than wrapped round into a tiny block.
    if (size > UINT32_MAX - SOURCE_PADDING) {
        DataFileCloseEx(file, nullptr);
        return 0;
    }
    void* contents = nullptr;
    if (!AllocLockedBlock(context, (SIZE_T)size + SOURCE_PADDING, &context->sourceHandle,
                          &contents)) {
        DataFileCloseEx(file, nullptr);
        return 0;
    }
    uint8_t* block = (uint8_t*)contents;
    uint32_t done = 0;
    while (done < size) {
        uint32_t left = size - done;
        int32_t ask = left < READ_CHUNK_BYTES ? (int32_t)left : READ_CHUNK_BYTES;
        if (__hreadEx(file, block + done, ask) != ask) {
            DataFileCloseEx(file, nullptr);
            FreeLockedBlock(&context->sourceHandle);
            return 0;
        }
        done += (uint32_t)ask;
    }
    DataFileCloseEx(file, nullptr);
    context->failure = READER_FAILURE_NONE;
    context->cursor = block;
    context->end = block + size;
    return 1;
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

void SkipSubBlocks(ReaderContext* context) {
    uint8_t size;
    if (!FetchByte(context, &size)) return;
    while (size != 0) {
        SkipBytes(context, size);
        if (!FetchByte(context, &size)) return;
    }
}

void ParseExtension(uint8_t label, ReaderContext* context, FrameControl* frameControl) {
    // The label's step is not a fetch: it is not counted. It is bounded all the same, so that a
    // caller standing beyond end leaves the cursor at end + 1 or before.
    if (context->cursor <= context->end) context->cursor++;
    switch (label) {
    case LABEL_GRAPHIC_CONTROL: {
        // The size byte is not believed: the block is always read as the 4 bytes it must be.
        SkipBytes(context, 1);
        uint8_t packed = FetchOr(context, MISSING_FIELD);
        FetchOr(context, MISSING_FIELD);  // the delay, low and high byte
        FetchOr(context, MISSING_FIELD);
        uint8_t index = FetchOr(context, MISSING_FIELD);
        frameControl->disposal = (packed >> CONTROL_DISPOSAL_SHIFT) & 7;
        frameControl->transparentIndex = (packed & CONTROL_TRANSPARENT) ? index : -1;
        SkipSubBlocks(context);
        break;
    }
    case LABEL_PLAIN_TEXT:
    case LABEL_APPLICATION: {
        // The first sub-block (the text grid, the application identifier) is passed over by its
        // size without a look at that size, so that a zero there does not end the extension.
        uint8_t size;
        if (FetchByte(context, &size)) SkipBytes(context, size);
        SkipSubBlocks(context);
        break;
    }
    case LABEL_COMMENT: SkipSubBlocks(context); break;
    default:
        // An unknown extension's body is left to the caller's block loop, byte by byte.
        break;
    }
}
