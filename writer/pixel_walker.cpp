// The pixel walker's once-per-row step: chooses the next image row in plain or GIF interlaced
// order. Kept out of line so that the inline per-pixel part stays small.
#include "pixel_walker.h"

namespace {
// First row and step of each interlace pass.
const uint32_t PASS_FIRST_ROW[4] = {0, 4, 2, 1};
const uint32_t PASS_ROW_STEP[4] = {8, 8, 4, 2};
}  // namespace

void FinishRow(int interlaced, EncoderState* state) {
    state->column = 0;
    state->rowsDone += 1;
    if (!interlaced) {
        state->row += 1;
        return;
    }
    // Compared on the full sum: with 65535 rows, row + 8 passes 65535 and must not wrap.
    uint32_t next = (uint32_t)state->row + PASS_ROW_STEP[state->interlacePass];
    // A pass whose first row lies beyond the image has no rows; after pass 3 the image is done.
    while (next >= state->height && state->interlacePass < 3) {
        state->interlacePass += 1;
        next = PASS_FIRST_ROW[state->interlacePass];
    }
    state->row = (uint16_t)next;
}
