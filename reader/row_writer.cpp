// The row writer of the GIF reader: packs one decoded row of colour indices into the bottom-up DIB
// being drawn (1, 4 or 8 bits per pixel), keeps the canvas under transparent pixels when
// composing, clips whatever falls outside the DIB, and steps through plain or interlaced order.
#include "row_writer.h"

#include <emmintrin.h>
#include <stdlib.h>
#include <string.h>

#include "byte_vectors.h"
#include "gif_format.h"

// Counters saturate rather than wrap, so that a flood of surplus rows never brings row back
// into the image.
static inline uint32_t AddSaturating(uint32_t value, uint32_t step) {
    return value > UINT32_MAX - step ? UINT32_MAX : value + step;
}

static inline int64_t FloorDiv(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

// The packed row occupies bytes start .. start + byteCount - 1 of the DIB row; only those in
// 0 .. stride - 1 are written. Sets [*first, *last) to the byte indices of the packed row that
// are written, and returns 0 when there is none.
static inline int ClipBytes(int64_t start, int64_t byteCount, int64_t stride, int64_t* first,
                            int64_t* last) {
    *first = start < 0 ? -start : 0;
    *last = stride - start < byteCount ? stride - start : byteCount;
    return *first < *last;
}

// Composing onto a canvas that is still all zeros: a transparent pixel places the 0 it would
// keep, so that the DIB is only written, never read. Reading a fresh block's pages first and
// writing them after takes each page twice from the system where it comes unmapped, as under
// Wine for every load.
static void PlaceOnZeros8(const uint8_t* pixels, int64_t count, uint8_t* dest,
                          uint8_t transparentIndex) {
    if (count < 16) {
        for (int64_t i = 0; i < count; i++) {
            dest[i] = pixels[i] != transparentIndex ? pixels[i] : 0;
        }
        return;
    }
    // The last step ends at the row's end and may go over pixels already placed, which places
    // them again.
    const __m128i transparent = _mm_set1_epi8((char)transparentIndex);
    for (int64_t i = 0;; i += 16) {
        if (i > count - 16) i = count - 16;
        __m128i v = LoadBytes16(pixels + i);
        StoreBytes16(dest + i, _mm_andnot_si128(_mm_cmpeq_epi8(v, transparent), v));
        if (i == count - 16) break;
    }
}

static void PlaceRow8(const uint8_t* pixels, int64_t count, uint8_t* line,
                      const ReaderContext* context, int transparentIndex, int compose) {
    int64_t first, last;
    if (!ClipBytes(context->left, count, context->stride, &first, &last)) return;
    uint8_t* dest = line + context->left + first;
    pixels += first;
    int64_t count8 = last - first;
    if (!compose || transparentIndex < 0 || transparentIndex > 255) {
        memcpy(dest, pixels, (size_t)count8);
        return;
    }
    if (context->canvasZero) {
        PlaceOnZeros8(pixels, count8, dest, (uint8_t)transparentIndex);
        return;
    }
    if (count8 < 16) {
        for (int64_t i = 0; i < count8; i++) {
            if (pixels[i] != transparentIndex) dest[i] = pixels[i];
        }
        return;
    }
    // Sixteen pixels a step, each transparent one taking the byte the DIB holds; the last step
    // ends at the row's end and may go over pixels already placed, which places them again.
    const __m128i transparent = _mm_set1_epi8((char)transparentIndex);
    for (int64_t i = 0;; i += 16) {
        if (i > count8 - 16) i = count8 - 16;
        __m128i v = LoadBytes16(pixels + i);
        __m128i kept = LoadBytes16(dest + i);
        __m128i clear = _mm_cmpeq_epi8(v, transparent);
        v = _mm_or_si128(_mm_and_si128(clear, kept), _mm_andnot_si128(clear, v));
        StoreBytes16(dest + i, v);
        if (i == count8 - 16) break;
    }
}

// Sixteen 4-bit pixels (one a byte, in the low nibbles) to eight packed bytes, the first pixel in
// the high nibble of the first byte: each pair of bytes becomes one, then the pairs are packed.
static inline void PackNibbles16(const uint8_t* pixels, uint8_t* out) {
    __m128i v = _mm_and_si128(LoadBytes16(pixels), _mm_set1_epi8(0x0F));
    __m128i pairs = _mm_and_si128(_mm_or_si128(_mm_slli_epi16(v, 4), _mm_srli_epi16(v, 8)),
                                  _mm_set1_epi16(0x00FF));
    StoreBytes8(out, _mm_packus_epi16(pairs, pairs));
}

// Bit order reversed within a byte: the pixel mask below has the first pixel in the low bit,
// a 1-bit row has it in the top bit.
static const uint8_t REVERSED_BITS[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
    R6(0), R6(2), R6(1), R6(3)
#undef R2
#undef R4
#undef R6
};

// Sixteen 1-bit pixels (one a byte, in the low bits) to two packed bytes, the first pixel in the
// top bit: each byte's low bit is moved to its top, where the mask instruction gathers it.
static inline void PackBits16(const uint8_t* pixels, uint8_t* out) {
    __m128i v = _mm_slli_epi16(LoadBytes16(pixels), 7);
    unsigned mask = (unsigned)_mm_movemask_epi8(v);
    out[0] = REVERSED_BITS[mask & 0xFF];
    out[1] = REVERSED_BITS[mask >> 8];
}

static void PlaceRow4(const uint8_t* pixels, int64_t count, uint8_t* line,
                      const ReaderContext* context, int transparentIndex, int compose) {
    int64_t start = FloorDiv(context->left, 2);
    int64_t first, last;
    if (!ClipBytes(start, (count + 1) / 2, context->stride, &first, &last)) return;
    int64_t j = first;
    if (!compose) {
        // Whole groups of sixteen pixels eight bytes at a time; the rest one byte at a time below.
        for (; j + 8 <= last && 2 * j + 16 <= count; j += 8)
            PackNibbles16(pixels + 2 * j, line + start + j);
    }
    for (; j < last; j++) {
        uint8_t* dest = line + start + j;
        uint8_t high = pixels[2 * j] & 0x0F;
        int haveLow = 2 * j + 1 < count;
        uint8_t low = haveLow ? pixels[2 * j + 1] & 0x0F : 0;
        if (!compose) {
            *dest = (uint8_t)(high << 4 | low);
            continue;
        }
        // Only the nibbles of this row's pixels may change; a transparent pixel keeps its nibble.
        uint8_t byte = *dest;
        if (high != transparentIndex) byte = (uint8_t)((byte & 0x0F) | high << 4);
        if (haveLow && low != transparentIndex) byte = (uint8_t)((byte & 0xF0) | low);
        *dest = byte;
    }
}

static void PlaceRow1(const uint8_t* pixels, int64_t count, uint8_t* line,
                      const ReaderContext* context) {
    int64_t start = FloorDiv(context->left, 8);
    int64_t first, last;
    if (!ClipBytes(start, (count + 7) / 8, context->stride, &first, &last)) return;
    int64_t j = first;
    for (; j + 2 <= last && 8 * j + 16 <= count; j += 2)
        PackBits16(pixels + 8 * j, line + start + j);
    for (; j < last; j++) {
        const uint8_t* p = pixels + 8 * j;
        int64_t n = count - 8 * j < 8 ? count - 8 * j : 8;
        uint8_t byte = 0;
        for (int64_t k = 0; k < n; k++) byte |= (uint8_t)((p[k] & 1) << (7 - k));
        line[start + j] = byte;
    }
}

// A composed row on the colour canvas: each pixel takes its own image's colour. The image starts
// where the canvas's depth would start it, a 1-bit canvas writes every pixel and fills the rest
// of the row's last byte with colour 0, and nothing lands past the screen's width.
static void PlaceRowColours(const uint8_t* pixels, int64_t count, int64_t dibRow,
                            const ReaderContext* context, int transparentIndex) {
    uint32_t* line = context->colours + dibRow * context->canvasWidth;
    int64_t perByte = 8 / context->canvasDepth;
    int64_t start = FloorDiv(context->left, perByte) * perByte;
    int64_t width = context->canvasWidth;
    if (start >= width) return;
    int64_t drawn = start + count < width ? count : width - start;
    const uint32_t* lookup = context->colourLookup;
    uint32_t* dest = line + start;
    if (context->canvasDepth == 1 || transparentIndex < 0 || transparentIndex > 255) {
        for (int64_t i = 0; i < drawn; i++) dest[i] = lookup[pixels[i]];
    } else {
        // Sixteen pixels a step: a step wholly transparent, as most of a frame that only
        // changes a few places is, leaves the canvas at once.
        const __m128i transparent = _mm_set1_epi8((char)transparentIndex);
        int64_t i = 0;
        for (; i + 16 <= drawn; i += 16) {
            unsigned kept =
                (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(LoadBytes16(pixels + i), transparent));
            if (kept == 0xFFFF) continue;
            for (int k = 0; k < 16; k++) {
                if (!(kept >> k & 1)) dest[i + k] = lookup[pixels[i + k]];
            }
        }
        for (; i < drawn; i++) {
            if (pixels[i] != transparentIndex) dest[i] = lookup[pixels[i]];
        }
    }
    if (context->canvasDepth == 1) {
        int64_t padded = start + (count + 7) / 8 * 8;
        if (padded > width) padded = width;
        for (int64_t x = start + drawn; x < padded; x++) line[x] = context->padColour;
    }
}

static void PlaceRow(const uint8_t* rowBuffer, int pixelCount, const ReaderContext* context,
                     int transparentIndex, int compose) {
    int64_t dibRow = (int64_t)context->canvasHeight - 1 - context->top - context->row;
    int64_t dibRows =
        context->colours ? context->canvasHeight : llabs((int64_t)context->header->biHeight);
    if (dibRow < 0 || dibRow >= dibRows || pixelCount <= 0) return;
    if (context->colours) {
        PlaceRowColours(rowBuffer, pixelCount, dibRow, context, transparentIndex);
        return;
    }
    uint8_t* line = context->bits + dibRow * context->stride;
    switch (context->header->biBitCount) {
    case 1: PlaceRow1(rowBuffer, pixelCount, line, context); break;
    case 4: PlaceRow4(rowBuffer, pixelCount, line, context, transparentIndex, compose); break;
    default: PlaceRow8(rowBuffer, pixelCount, line, context, transparentIndex, compose); break;
    }
}

static void AdvanceRow(int interlaced, ReaderContext* context) {
    if (!interlaced) {
        context->row = AddSaturating(context->row, 1);
    } else {
        context->row = AddSaturating(context->row, INTERLACE_PASSES[context->interlacePass].step);
        while (context->row >= context->imageHeight &&
               context->interlacePass < INTERLACE_PASS_COUNT - 1) {
            context->interlacePass++;
            context->row = INTERLACE_PASSES[context->interlacePass].firstRow;
        }
    }
    context->rowsDone = AddSaturating(context->rowsDone, 1);
}

void WriteDecodedRow(const uint8_t* rowBuffer, int pixelCount, int interlaced,
                     ReaderContext* context, int transparentIndex, int compose) {
    if (context->row < context->imageHeight) {
        PlaceRow(rowBuffer, pixelCount, context, transparentIndex, compose);
    }
    AdvanceRow(interlaced, context);
}
