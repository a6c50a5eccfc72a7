// The pixel walker of the GIF writer: hands the LZW encoder the DIB's pixels one at a time as
// colour indices, in GIF order (rows from the top, plain or in the four interlace passes). Inline,
// so that the encoder's loop has no call per pixel; the per-row step lives in pixel_walker.cpp.
#pragma once
#include <stdint.h>

#include "encoder_state.h"

// Moves state past a completed row: resets the column, counts the row and picks the next image
// row, in plain or interlaced order. Called by NextPixel once per row.
void FinishRow(int interlaced, EncoderState* state);

// The next pixel (0..1, 0..15 or 0..255 by the DIB's bit count). The caller makes exactly
// width * height calls per image; each fetched pixel lies inside the image.
inline int NextPixel(int interlaced, EncoderState* state) {
    state->remainingPixels -= 1;
    const uint8_t* line = state->topRow + (ptrdiff_t)state->row * state->rowStep;
    unsigned x = state->column;
    int pixel;
    switch (state->header->biBitCount) {
    case 1:
        pixel = (line[x >> 3] >> (7 - (x & 7))) & 1;  // leftmost pixel in the top bit
        break;
    case 4:
        pixel = (x & 1) ? (line[x >> 1] & 0x0F) : (line[x >> 1] >> 4);
        break;
    default:
        pixel = line[x];
        break;
    }
    if (++state->column == state->width) FinishRow(interlaced, state);
    return pixel;
}
