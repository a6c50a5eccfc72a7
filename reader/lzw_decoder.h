// The LZW decoder: turns one image's minimum code size and data sub-blocks into rows of colour
// indices and hands each completed row to the row writer, reporting progress once per row.
#pragma once
#include <stdint.h>

#include "source_buffer.h"

// With cursor on the minimum code size byte, decodes the image's data. The caller has set
// imageHeight and the DIB and placement fields. 1 when the data was decoded to its end (the end
// code, or the chain's terminator); 0 on a bad minimum code size, data cut off by the end of the
// stream, corrupt data whose string would be longer than DECODE_MAX_STRING, a row buffer that
// cannot be had, or a cancel (then status 1 has been set). After success cursor stands just after
// the last byte the code reader read.
int DecodeImageData(uint16_t imageWidth, int interlaced, ReaderContext* context,
                    uint64_t progressContext, int transparentIndex, int compose);
