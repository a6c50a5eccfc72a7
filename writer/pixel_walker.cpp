// The pixel walker: unpacks 1- and 4-bit DIB rows into bytes and chooses the next image row in
// plain or GIF interlaced order.
#include "pixel_walker.h"

#include <emmintrin.h>
#include <string.h>

#include "byte_vectors.h"
#include "gif_format.h"

namespace {

// For each byte of a 1-bit row, its eight pixels as eight bytes in memory order (x86-64 is
// little-endian): the leftmost pixel is the byte's top bit.
struct BitSpread {
    uint64_t pixels[256];
};
constexpr BitSpread MakeBitSpread() {
    BitSpread spread = {};
    for (int value = 0; value < 256; value++) {
        uint64_t bytes = 0;
        for (int k = 0; k < 8; k++) bytes |= (uint64_t)((value >> (7 - k)) & 1) << (8 * k);
        spread.pixels[value] = bytes;
    }
    return spread;
}
constexpr BitSpread BIT_SPREAD = MakeBitSpread();

// The row's pixels one per byte. The last byte of a row may unpack beyond width, never beyond
// RowPixelBytesFor(width): those bytes are never used.
void UnpackRow(const uint8_t* line, int bitCount, uint32_t width, uint8_t* pixels) {
    if (bitCount == 4) {
        uint32_t bytes = (width + 1) / 2, i = 0;
        // 16 bytes at a time while they lie within the row: nibbles split, then interleaved.
        const __m128i low = _mm_set1_epi8(0x0F);
        for (; i + 16 <= bytes; i += 16) {
            __m128i packed = LoadBytes16(line + i);
            __m128i left = _mm_and_si128(_mm_srli_epi16(packed, 4), low);
            __m128i right = _mm_and_si128(packed, low);
            StoreBytes16(pixels + 2 * i, _mm_unpacklo_epi8(left, right));
            StoreBytes16(pixels + 2 * i + 16, _mm_unpackhi_epi8(left, right));
        }
        for (; i < bytes; i++) {
            uint8_t both = line[i];
            pixels[2 * i] = both >> 4;  // the left pixel in the high nibble
            pixels[2 * i + 1] = both & 0x0F;
        }
        return;
    }
    for (uint32_t i = 0; i < (width + 7) / 8; i++) {
        memcpy(pixels + 8 * i, &BIT_SPREAD.pixels[line[i]], 8);
    }
}

// Moves state past a completed row: counts it and picks the next image row.
void FinishRow(int interlaced, EncoderState* state) {
    state->rowsDone += 1;
    if (!interlaced) {
        state->row += 1;
        return;
    }
    // Compared on the full sum: with 65535 rows, row + 8 passes 65535 and must not wrap.
    uint32_t next = (uint32_t)state->row + INTERLACE_PASSES[state->interlacePass].step;
    // A pass whose first row lies beyond the image has no rows; after pass 3 the image is done.
    while (next >= state->height && state->interlacePass < INTERLACE_PASS_COUNT - 1) {
        state->interlacePass += 1;
        next = INTERLACE_PASSES[state->interlacePass].firstRow;
    }
    state->row = (uint16_t)next;
}

// The image row fetched next, from state->row.
const uint8_t* LineOf(const EncoderState* state) {
    return state->topRow + (ptrdiff_t)state->row * state->rowStep;
}

// Asks for the cache lines of the next row while this row is coded, so that its unpacking, or for
// 8 bits the walk that reads it in place, does not wait on memory: rows follow one another down a
// bottom-up DIB, against the order of addresses, where the hardware's own prefetch was measured
// not to have them in time.
void PrefetchLine(const uint8_t* line, uint32_t bytes) {
    for (uint32_t at = 0; at < bytes; at += 64) {
        _mm_prefetch((const char*)line + at, _MM_HINT_T0);
    }
    _mm_prefetch((const char*)line + bytes - 1, _MM_HINT_T0);
}
}  // namespace

const uint8_t* NextRow(int interlaced, EncoderState* state) {
    const uint8_t* line = LineOf(state);
    int bitCount = state->header->biBitCount;
    const uint8_t* pixels = line;
    if (bitCount != 8) {
        UnpackRow(line, bitCount, state->width, state->rowPixels);
        pixels = state->rowPixels;
    }
    state->remainingPixels -= state->width;
    FinishRow(interlaced, state);
    if (state->remainingPixels > 0) {
        PrefetchLine(LineOf(state), (state->width * (uint32_t)bitCount + 7) / 8);
    }
    return pixels;
}
