// The reference LZW decoder and row writer: the reader's algorithm in its plainest form, kept
// unchanged so that every fast path of the reader is checked against it.
#include "reader_decode_reference.h"

#include <stdlib.h>
#include <string.h>

#include "host_api.h"

namespace {

// Decodes the compressed data of one image and places its pixels into the DIB.
// ReferenceDecodeImageData sets up the code table and measures the sub-block chain before
// DecodeCodes starts pulling codes. Each code is expanded backwards on the decoder's stack, then
// passed on in order to fill one row buffer; full rows go to HandOver, which places them and picks
// the next image row. The decoder holds the table and bit state, while the context carries the
// stream cursor and row counters, so both change as decoding proceeds.
const uint16_t CODE_MASK[13] = {0x0,  0x1,  0x3,   0x7,   0xF,   0x1F, 0x3F,
                                0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

// The row being gathered: writePos stays at buffer + imageWidth - pixelsLeft between pixels.
struct Rows {
    uint8_t* buffer;
    uint8_t* writePos;
    uint32_t pixelsLeft;
    uint32_t imageWidth;
    int interlaced;
    int transparentIndex;
    int compose;
};

// Keeps the row counters from wrapping to 0, which would bring surplus rows back into the image.
uint32_t AddSaturating(uint32_t value, uint32_t step) {
    return value > UINT32_MAX - step ? UINT32_MAX : value + step;
}

// Plain division rounds toward zero; a left of -3 must start at byte -2 for 4 bits, not -1.
int64_t FloorDiv(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// One pixel at a time: the byte and nibble or bit it lands in, skipped outside the DIB row.
void PlaceRow(const uint8_t* pixels, int count, ReaderContext* context, int transparentIndex,
              int compose) {
    // Rows are stored bottom-up: canvasHeight 4, top 1 and row 0 give DIB row 2. The 64-bit cast
    // lets the result go negative and be clipped.
    int64_t dibRow = (int64_t)context->canvasHeight - 1 - context->top - context->row;
    int64_t dibRows = llabs((int64_t)context->header->biHeight);
    if (dibRow < 0 || dibRow >= dibRows || count <= 0) return;
    uint8_t* line = context->bits + dibRow * context->stride;
    int depth = context->header->biBitCount;
    for (int i = 0; i < count; i++) {
        uint8_t pixel = pixels[i];
        if (depth == 8) {
            int64_t at = context->left + i;
            if (at < 0 || at >= context->stride) continue;
            if (compose && pixel == transparentIndex) continue;
            line[at] = pixel;
        } else if (depth == 4) {
            // Nibbles follow i, not the column, so a left of 3 starts at the high nibble of byte
            // 1.
            int64_t at = FloorDiv(context->left, 2) + i / 2;
            if (at < 0 || at >= context->stride) continue;
            uint8_t nibble = pixel & 0x0F;
            int high = i % 2 == 0;
            if (!compose) {
                // A byte's low nibble is 0 unless its second pixel sets it.
                if (high)
                    line[at] = (uint8_t)(nibble << 4);
                else
                    line[at] = (uint8_t)((line[at] & 0xF0) | nibble);
                continue;
            }
            if (nibble == transparentIndex) continue;
            line[at] = high ? (uint8_t)((line[at] & 0x0F) | nibble << 4)
                            : (uint8_t)((line[at] & 0xF0) | nibble);
        } else {
            int64_t at = FloorDiv(context->left, 8) + i / 8;
            if (at < 0 || at >= context->stride) continue;
            int bit = 7 - i % 8;
            if (i % 8 == 0) line[at] = 0;  // a byte of this row starts with no bit set
            line[at] = (uint8_t)(line[at] | (pixel & 1) << bit);
        }
    }
}

const uint8_t PASS_FIRST[4] = {0, 4, 2, 1};
const uint8_t PASS_STEP[4] = {8, 8, 4, 2};

// Places a row only while it lies inside the image, but counts it in either case.
void HandOver(const uint8_t* pixels, int count, Rows* rows, ReaderContext* context) {
    if (context->row < context->imageHeight) {
        PlaceRow(pixels, count, context, rows->transparentIndex, rows->compose);
    }
    if (!rows->interlaced) {
        context->row = AddSaturating(context->row, 1);
    } else {
        context->row = AddSaturating(context->row, PASS_STEP[context->interlacePass]);
        // A short image can skip whole passes: at height 2, row 8 becomes 4, then 2, then 1. The
        // pass stays at 3 afterwards, so later rows remain past the image.
        while (context->row >= context->imageHeight && context->interlacePass < 3) {
            context->interlacePass++;
            context->row = PASS_FIRST[context->interlacePass];
        }
    }
    context->rowsDone = AddSaturating(context->rowsDone, 1);
}

// end is the last readable byte itself, hence the comparison with > rather than >=.
int FetchByte(ReaderContext* context, ReferenceDecoder* decoder, uint8_t* value) {
    if (context->cursor > context->end) return 0;
    *value = *context->cursor++;
    decoder->consumed++;
    return 1;
}

// On 0, code holds what ReadCode must return: the end code once the chain is used up, or -1 when
// the stream stops early.
int LoadSubBlock(ReaderContext* context, ReferenceDecoder* d, int16_t* code) {
    if (d->consumed >= d->dataLimit) {
        *code = (int16_t)d->endCode;
        return 0;
    }
    d->blockPtr = d->blockBuf;
    uint8_t length;
    if (!FetchByte(context, d, &length)) {
        d->blockBytesLeft = -1;
        *code = -1;
        return 0;
    }
    d->blockBytesLeft = length;
    for (int i = 0; i < length; i++) {
        if (!FetchByte(context, d, &d->blockBuf[i])) {
            *code = -1;
            return 0;
        }
    }
    return 1;
}

void TakeByte(ReferenceDecoder* d) {
    d->curByte = *d->blockPtr++;
    d->blockBytesLeft--;
}

// Codes are packed from the lowest bit up. With 3-bit codes, byte 0x8C gives 4, then 1, and its
// top two bits begin the third code.
int16_t ReadCode(ReaderContext* context, ReferenceDecoder* d) {
    int16_t code;
    if (d->bitsLeft == 0) {
        if (d->blockBytesLeft <= 0 && !LoadSubBlock(context, d, &code)) return code;
        TakeByte(d);
        d->bitsLeft = 8;
    }
    // A zero-length sub-block loads successfully, but TakeByte then lowers blockBytesLeft to -1,
    // and this check turns that into the end code.
    if (d->blockBytesLeft < 0 || d->consumed >= d->dataLimit) return (int16_t)d->endCode;
    uint32_t value = (uint32_t)d->curByte >> (8 - d->bitsLeft);
    while (d->codeSize > d->bitsLeft) {
        if (d->blockBytesLeft <= 0 && !LoadSubBlock(context, d, &code)) return code;
        TakeByte(d);
        value |= (uint32_t)d->curByte << d->bitsLeft;
        d->bitsLeft += 8;
    }
    d->bitsLeft -= d->codeSize;
    if (d->blockBytesLeft < 0 || d->consumed >= d->dataLimit) return (int16_t)d->endCode;
    return (int16_t)(value & CODE_MASK[d->codeSize]);
}

// Counts length bytes, data and terminator without moving the cursor: a chain of 2, a, b, 0 gives
// 4. A cut chain gets a limit beyond the bytes present, so reading it fails with -1 instead of
// ending normally.
void MeasureChain(ReaderContext* context, ReferenceDecoder* d) {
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
    d->dataLimit = limit;
    d->consumed = 0;
}

void Emit(uint8_t pixel, Rows* rows, ReaderContext* context) {
    if (rows->imageWidth == 0) return;
    *rows->writePos++ = pixel;
    if (--rows->pixelsLeft == 0) {
        HandOver(rows->buffer, (int)rows->imageWidth, rows, context);
        rows->writePos = rows->buffer;
        rows->pixelsLeft = rows->imageWidth;
    }
}

int DecodeCodes(ReferenceDecoder* d, uint8_t minCodeSize, Rows* rows, ReaderContext* context,
                uint64_t progressContext) {
    uint8_t* const stackTop = d->stack + sizeof d->stack;
    uint32_t reportedRows = 0;
    uint8_t firstChar = 0;
    int32_t oldCode = -1;
    for (;;) {
        int16_t code = ReadCode(context, d);
        if (code == (int16_t)d->endCode) break;
        if (context->rowsDone != reportedRows) {
            reportedRows = context->rowsDone;
            if (!PercentProgress((int)(reportedRows + 1), context->imageHeight, 0, 100,
                                 progressContext)) {
                SetErrorStatus(STATUS_CANCELLED);
                return 0;
            }
        }
        if (code < 0) return 0;
        // Old entries are not wiped; resetting nextCode is enough to make them unreachable until
        // redefined.
        if (code == d->clearCode) {
            d->codeSize = (int16_t)(minCodeSize + 1);
            d->codeLimit = (int16_t)(1 << d->codeSize);
            d->nextCode = d->firstFree;
            oldCode = -1;
            continue;
        }
        if (oldCode == -1) {
            if (code >= d->nextCode) code = 0;
            firstChar = (uint8_t)code;
            oldCode = code;
            Emit(firstChar, rows, context);
            continue;
        }
        uint8_t* sp = stackTop;
        int32_t cur = code;
        // The code may name the entry about to be made: the previous string plus its own first
        // pixel. With a minimum size of 2, codes 1 then 6 yield 1, 1, 1.
        if (code >= d->nextCode) {
            *--sp = firstChar;
            cur = oldCode;
        }
        while (cur >= d->firstFree) {
            // A code beyond nextCode can become a prefix and make a chain loop; a full stack ends
            // it as a failure.
            if (sp == d->stack) return 0;
            *--sp = d->suffix[cur];
            cur = d->prefix[cur];
        }
        if (sp == d->stack) return 0;
        uint8_t first = (uint8_t)cur;
        *--sp = first;
        // Once 4096 entries exist, oldCode and firstChar may stay stale, since no 12-bit code
        // reaches nextCode.
        if (d->nextCode < d->codeLimit) {
            d->suffix[d->nextCode] = first;
            d->prefix[d->nextCode] = (uint16_t)oldCode;
            d->nextCode++;
            firstChar = first;
            oldCode = code;
        }
        if (d->nextCode >= d->codeLimit && d->codeSize < 12) {
            d->codeLimit = (int16_t)(d->codeLimit << 1);
            d->codeSize++;
        }
        while (sp < stackTop) Emit(*sp++, rows, context);
    }
    // Reached only through the end code; failure and cancellation drop an unfinished row.
    if (rows->pixelsLeft < rows->imageWidth) {
        HandOver(rows->buffer, (int)(rows->imageWidth - rows->pixelsLeft), rows, context);
    }
    return 1;
}

}  // namespace

int ReferenceDecodeImageData(ReferenceDecoder* d, uint16_t imageWidth, int interlaced,
                             ReaderContext* context, uint64_t progressContext, int transparentIndex,
                             int compose) {
    context->row = 0;
    context->rowsDone = 0;
    context->interlacePass = 0;
    d->blockBytesLeft = 0;
    d->bitsLeft = 0;
    uint8_t minCodeSize;
    if (!FetchByte(context, d, &minCodeSize) || minCodeSize < 2 || minCodeSize > 9) return 0;
    // Must follow the code size read, because it resets consumed and starts measuring at the first
    // sub-block.
    MeasureChain(context, d);
    d->clearCode = (int16_t)(1 << minCodeSize);
    d->endCode = (uint16_t)(d->clearCode + 1);
    d->firstFree = (int16_t)(d->clearCode + 2);
    d->codeSize = (int16_t)(minCodeSize + 1);
    d->codeLimit = (int16_t)(1 << d->codeSize);
    d->nextCode = d->firstFree;
    uint8_t* buffer = (uint8_t*)calloc((size_t)imageWidth + 1, 1);
    Rows rows = {buffer, buffer, imageWidth, imageWidth, interlaced, transparentIndex, compose};
    int result = DecodeCodes(d, minCodeSize, &rows, context, progressContext);
    free(buffer);
    return result;
}
