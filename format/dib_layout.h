// The packed DIB's row rule, for the reader, which builds DIBs and measures them for the host's
// information record, and for the writer, which reads them. Header only.
#pragma once
#include <stdint.h>

// Bytes of one DIB row of width pixels at bitCount bits: every row is padded to a multiple of 4
// bytes. Worked in 64 bits, so that any 32-bit width and a bit count up to 32 give the true size
// or, past 2^32 - 1, a value the caller's own bound has already refused.
inline uint64_t DibStride(uint64_t width, uint32_t bitCount) {
    return (width * bitCount + 31) / 32 * 4;
}
