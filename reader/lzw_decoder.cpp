// The LZW decoder of the GIF reader: pulls variable-width codes out of an image's data sub-blocks,
// expands each code's string through the prefix/suffix table, and hands every completed row of
// colour indices to the row writer, reporting progress once per row.
#include "lzw_decoder.h"

#include <string.h>

#include "host_api.h"
#include "row_writer.h"

#define MAX_CODE_SIZE 12
// oldCode while no code has been decoded since the last clear code (or the start of the data).
#define NO_OLD_CODE (-1)

static const uint16_t CODE_MASK[MAX_CODE_SIZE + 1] = {0x0,  0x1,   0x3,   0x7,   0xF,
                                                      0x1F, 0x3F,  0x7F,  0xFF,  0x1FF,
                                                      0x3FF, 0x7FF, 0xFFF};

// Where decoded pixels collect until a row is full. Local to one DecodeImageData call.
struct RowOutput {
    uint8_t* buffer;       // imageWidth + 1 bytes
    uint8_t* writePos;     // next free place in buffer
    uint32_t pixelsLeft;   // free places left in the current row, imageWidth down to 1
    uint32_t imageWidth;   // 0 discards every pixel
    int interlaced;
    int transparentIndex;
    int compose;
};

// Loads the next sub-block into blockBuf. 1 when it was loaded (a terminator loads as an empty
// block); 0 with *code set to what the read returns instead: endCode once the measured chain is
// used up, -1 when the stream ends first.
static int LoadSubBlock(ReaderContext* context, int16_t* code) {
    if (context->consumed >= context->dataLimit) {
        *code = (int16_t)context->endCode;
        return 0;
    }
    context->blockPtr = context->blockBuf;
    uint8_t length;
    if (!FetchByte(context, &length)) {
        context->blockBytesLeft = -1;
        *code = -1;
        return 0;
    }
    context->blockBytesLeft = length;
    // A fetch succeeds up to and including the padding byte at end, so that is what is left.
    ptrdiff_t available = context->end + 1 - context->cursor;
    ptrdiff_t taken = length <= available ? length : available;
    memcpy(context->blockBuf, context->cursor, (size_t)taken);
    context->cursor += taken;
    context->consumed += taken;
    if (taken < length) {
        *code = -1;
        return 0;
    }
    return 1;
}

static inline void TakeBlockByte(ReaderContext* context) {
    context->curByte = *context->blockPtr++;
    context->blockBytesLeft--;
}

// The code reader proper, kept inline so that the decoding loop makes no call per code except
// for the rare sub-block load.
static inline int16_t ReadCode(ReaderContext* context) {
    int16_t code;
    if (context->bitsLeft == 0) {
        if (context->blockBytesLeft <= 0 && !LoadSubBlock(context, &code)) return code;
        TakeBlockByte(context);
        context->bitsLeft = 8;
    }
    // The byte taken right after the terminator is stale; it never reaches a code.
    if (context->blockBytesLeft < 0 || context->consumed >= context->dataLimit) {
        return (int16_t)context->endCode;
    }
    uint32_t value = (uint32_t)context->curByte >> (8 - context->bitsLeft);
    while (context->codeSize > context->bitsLeft) {
        // A chain that ends inside a code drops the bits gathered so far.
        if (context->blockBytesLeft <= 0 && !LoadSubBlock(context, &code)) return code;
        TakeBlockByte(context);
        value |= (uint32_t)context->curByte << context->bitsLeft;
        context->bitsLeft += 8;
    }
    context->bitsLeft -= context->codeSize;
    if (context->blockBytesLeft < 0 || context->consumed >= context->dataLimit) {
        return (int16_t)context->endCode;
    }
    return (int16_t)(value & CODE_MASK[context->codeSize]);
}

int16_t ReadNextCode(ReaderContext* context) { return ReadCode(context); }

// Sets dataLimit to the length of the sub-block chain at cursor, counting announced bytes that
// lie beyond the stream and the length byte that could not be read, and clears consumed. The
// cursor does not move: the measure walks the chain the way bounded fetches would.
static void MeasureChain(ReaderContext* context) {
    const uint8_t* p = context->cursor;
    int64_t limit = 0;
    for (;;) {
        limit++;
        if (p > context->end) break;
        uint8_t length = *p++;
        if (length == 0) break;
        limit += length;
        ptrdiff_t room = context->end + 1 - p;
        p += length <= room ? length : room;
    }
    context->dataLimit = limit;
    context->consumed = 0;
}

// Appends count pixels to the row, handing over every row they complete, possibly several.
static inline void EmitPixels(const uint8_t* pixels, uint32_t count, RowOutput* out,
                              ReaderContext* context) {
    if (out->imageWidth == 0) return;
    while (count >= out->pixelsLeft) {
        memcpy(out->writePos, pixels, out->pixelsLeft);
        pixels += out->pixelsLeft;
        count -= out->pixelsLeft;
        WriteDecodedRow(out->buffer, (int)out->imageWidth, out->interlaced, context,
                        out->transparentIndex, out->compose);
        out->writePos = out->buffer;
        out->pixelsLeft = out->imageWidth;
    }
    for (uint32_t i = 0; i < count; i++) out->writePos[i] = pixels[i];
    out->writePos += count;
    out->pixelsLeft -= count;
}

static inline void ResetTable(ReaderContext* context, uint8_t minCodeSize) {
    context->codeSize = (int16_t)(minCodeSize + 1);
    context->codeLimit = (int16_t)(1 << context->codeSize);
    context->nextCode = context->firstFree;
}

// The code loop, from the first code to the end code or the end of the chain. 1 at the end of
// the data; 0 when the stream ends inside the chain, on a cancel, or when corrupt links would
// make a string longer than the stack.
static int DecodeCodes(uint8_t minCodeSize, RowOutput* out, ReaderContext* context,
                       uint64_t progressContext) {
    uint8_t* const stackTop = context->stack + DECODE_STACK_BYTES;
    const uint8_t* const suffix = context->suffix;
    const uint16_t* const prefix = context->prefix;
    const int16_t firstFree = context->firstFree;
    uint32_t reportedRows = 0;
    uint8_t firstChar = 0;
    // Data that does not open with a clear code decodes as if it had: its first code is a root.
    int32_t oldCode = NO_OLD_CODE;
    for (;;) {
        int16_t code = ReadCode(context);
        if (code == (int16_t)context->endCode) break;
        if (context->rowsDone != reportedRows) {
            reportedRows = context->rowsDone;
            if (!PercentProgress((int)(reportedRows + 1), context->imageHeight, 0, 100,
                                 progressContext)) {
                SetErrorStatus(STATUS_CANCELLED);
                context->failure = READER_CANCELLED;
                return 0;
            }
        }
        if (code < 0) return 0;
        if (code == context->clearCode) {
            ResetTable(context, minCodeSize);
            oldCode = NO_OLD_CODE;
            continue;
        }
        if (oldCode == NO_OLD_CODE) {
            if (code >= context->nextCode) code = 0;
            firstChar = (uint8_t)code;
            oldCode = code;
            EmitPixels(&firstChar, 1, out, context);
            continue;
        }
        // The string is built from its last character down, so that it ends up in reading order
        // between sp and stackTop.
        uint8_t* sp = stackTop;
        int32_t cur = code;
        if (code >= context->nextCode) {
            *--sp = firstChar;
            cur = oldCode;
        }
        // Every stored prefix is a code below 4096, so the walk stays inside the table; corrupt
        // links may still loop, and the stack bounds that.
        while (cur >= firstFree) {
            if (sp == context->stack) return 0;
            *--sp = suffix[cur];
            cur = prefix[cur];
        }
        if (sp == context->stack) return 0;
        uint8_t first = (uint8_t)cur;
        *--sp = first;
        if (context->nextCode < context->codeLimit) {
            context->suffix[context->nextCode] = first;
            context->prefix[context->nextCode] = (uint16_t)oldCode;
            context->nextCode++;
            firstChar = first;
            oldCode = code;
        }
        if (context->nextCode >= context->codeLimit && context->codeSize < MAX_CODE_SIZE) {
            context->codeLimit = (int16_t)(context->codeLimit << 1);
            context->codeSize++;
        }
        EmitPixels(sp, (uint32_t)(stackTop - sp), out, context);
    }
    if (out->pixelsLeft < out->imageWidth) {
        WriteDecodedRow(out->buffer, (int)(out->imageWidth - out->pixelsLeft), out->interlaced,
                        context, out->transparentIndex, out->compose);
    }
    return 1;
}

int DecodeImageData(uint16_t imageWidth, int interlaced, ReaderContext* context,
                    uint64_t progressContext, int transparentIndex, int compose) {
    context->row = 0;
    context->rowsDone = 0;
    context->interlacePass = 0;
    context->blockBytesLeft = 0;
    context->bitsLeft = 0;
    uint8_t minCodeSize;
    if (!FetchByte(context, &minCodeSize) || minCodeSize < 2 || minCodeSize > 9) return 0;
    MeasureChain(context);
    context->clearCode = (int16_t)(1 << minCodeSize);
    context->endCode = (uint16_t)(context->clearCode + 1);
    context->firstFree = (int16_t)(context->clearCode + 2);
    ResetTable(context, minCodeSize);

    HGLOBAL rowHandle = nullptr;
    void* contents = nullptr;
    if (!AllocLockedBlock(context, (SIZE_T)imageWidth + 1, &rowHandle, &contents)) return 0;
    uint8_t* rowBuffer = (uint8_t*)contents;
    RowOutput out = {rowBuffer, rowBuffer, imageWidth, imageWidth,
                     interlaced, transparentIndex, compose};
    int result;
    try {
        result = DecodeCodes(minCodeSize, &out, context, progressContext);
    } catch (...) {
        // The reader call's fault guard releases everything else; the row buffer is ours.
        FreeLockedBlock(&rowHandle);
        throw;
    }
    FreeLockedBlock(&rowHandle);
    return result;
}
