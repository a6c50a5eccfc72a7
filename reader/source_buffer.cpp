// The reader's source buffer: the whole stream copied into one zero-padded block, and the bounded
// skips over bytes and sub-block chains that every walk of the stream shares.
#include "source_buffer.h"

#include "host_api.h"

// The host reads at most this many bytes per call.
#define READ_CHUNK_BYTES 32767

// The fetchable bytes run up to and including the one at end, so the cursor never moves beyond
// end + 1. Computing the step in one go keeps
// the pointer inside the padded block (a pointer further out would not be valid to form).
void SkipBytes(ReaderContext* context, uint32_t count) {
    if (context->cursor > context->end) return;
    uint32_t fetchable = (uint32_t)(context->end + 1 - context->cursor);
    uint32_t taken = count < fetchable ? count : fetchable;
    context->cursor += taken;
    context->consumed += taken;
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

void SkipSubBlocks(ReaderContext* context) {
    uint8_t size;
    if (!FetchByte(context, &size)) return;
    while (size != 0) {
        SkipBytes(context, size);
        if (!FetchByte(context, &size)) return;
    }
}
