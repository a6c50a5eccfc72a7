// The LZW encoder of the GIF writer: turns the pixels of one image into variable-width codes,
// packed least significant bit first into data sub-blocks of at most 254 bytes.
#pragma once
#include <stdint.h>

#include "encoder_state.h"

// Locks dib into state->header and takes the encoder's buffers (a row buffer too for 1 and 4
// bits). 0 when the DIB cannot be locked, its bit count is not 1, 4 or 8, or a buffer cannot be
// had; nothing is then left locked or allocated and state->header is null.
int AllocEncoderBuffers(HGLOBAL dib, EncoderState* state);

// Unlocks dib if state->header holds it, and unlocks and frees each buffer whose block is held,
// clearing the handles. Safe to call more than once.
void FreeEncoderBuffers(HGLOBAL dib, EncoderState* state);

// Writes the image data of the DIB described by state as data sub-blocks, from the first clear
// code to the end code, pulling the rows through NextRow. The caller has set header, the row
// geometry, remainingPixels, initCodeSize and output, and zeroed the rest. One PercentProgress
// call per completed row but the last; 0 when the user cancels there (status 1 set), 1 when the
// data is complete. A failed write throws GifWriteError. Every sub-block is written before the
// report that follows the row in which its last byte was made, each as two writes: the count
// byte, then the bytes.
int CompressImageData(int interlaced, int32_t progressTotal, EncoderState* state,
                      uint64_t progressContext);
