// The LZW encoder of the GIF writer: turns the pixels of one image into variable-width codes,
// packed least significant bit first into data sub-blocks of at most 254 bytes.
#pragma once
#include <stdint.h>

#include "encoder_state.h"

// Takes the encoder's buffers for the DIB the stream writer has locked and measured into state
// (header, width, height): the string tables of its depth, and a row buffer for 1 and 4 bits.
// 0 when a buffer cannot be had; nothing is then left allocated.
int AllocEncoderBuffers(EncoderState* state);

// Unlocks and frees each buffer whose block is held, clearing the handles. Safe to call more
// than once; the DIB is the stream writer's to unlock.
void FreeEncoderBuffers(EncoderState* state);

// Writes the image data of the DIB described by state as data sub-blocks, from the first clear
// code to the end code, pulling the rows through NextRow. The caller has set header, the row
// geometry, interlaced, the progress total and context, remainingPixels, initCodeSize and
// output, and zeroed the rest. One PercentProgress call per completed row but the last; 0 when
// the user cancels there (status 1 set), 1 when the data is complete. A failed write throws
// GifWriteError. Every sub-block is written before the report that follows the row in which its
// last byte was made, each as two writes: the count byte, then the bytes.
int CompressImageData(EncoderState* state);
