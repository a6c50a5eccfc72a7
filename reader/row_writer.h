// The row writer: places one decoded row of colour indices into the DIB being drawn, packed to
// its 1, 4 or 8 bits, over the canvas when composing, and moves to the next row in plain or
// interlaced order.
#pragma once
#include <stdint.h>

#include "source_buffer.h"

// Places pixelCount indices at image row context->row (unless that row lies at or past
// imageHeight), then advances row, interlacePass and rowsDone. With compose, a pixel equal to
// transparentIndex leaves the DIB as it was (4 and 8 bits). Bytes outside the DIB are never
// written: they are clipped. With context->colours set the row goes onto that colour canvas
// instead, each index through colourLookup, placed as on a DIB of canvasDepth.
void WriteDecodedRow(const uint8_t* rowBuffer, int pixelCount, int interlaced,
                     ReaderContext* context, int transparentIndex, int compose);
