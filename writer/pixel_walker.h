// The pixel walker of the GIF writer: hands the LZW encoder the DIB's rows one at a time, in GIF
// order (from the top, plain or in the four interlace passes), as one colour index per byte, so
// that the encoder's loop makes no call per pixel.
#pragma once
#include <stdint.h>

#include "encoder_state.h"

// The next row's width pixels (0..1, 0..15 or 0..255 by the DIB's bit count), one per byte: the
// DIB row itself for 8 bits, else the row unpacked into state->rowPixels. Counts the row done and
// moves to the next image row in plain or interlaced order. The caller makes exactly height calls
// per image, each while the bytes of the row before are no longer needed.
const uint8_t* NextRow(int interlaced, EncoderState* state);
