// A plain, slow LZW decoder and row writer kept beside the tests as the reference the reader's
// fast paths must agree with: one code at a time through a prefix/suffix table and a stack, one
// byte at a time through a copied sub-block, one pixel at a time into the DIB.
#pragma once
#include <stdint.h>

#include "source_buffer.h"

// The reference's own tables and code reader; zero them once and keep them over the images of
// one call, as the reader keeps its own.
struct ReferenceDecoder {
    uint8_t stack[4096];
    uint8_t suffix[4096];
    uint16_t prefix[4096];
    uint8_t blockBuf[257];
    uint8_t* blockPtr;
    int16_t blockBytesLeft;
    int16_t bitsLeft;
    uint8_t curByte;
    int16_t codeSize;
    int16_t clearCode;
    uint16_t endCode;
    int16_t firstFree;
    int16_t codeLimit;
    int16_t nextCode;
    int64_t dataLimit;
    int64_t consumed;
};

// DecodeImageData's contract, over the reference tables: context supplies the stream (cursor,
// end), the DIB and placement fields, and receives the row counters and the cursor.
int ReferenceDecodeImageData(ReferenceDecoder* decoder, uint16_t imageWidth, int interlaced,
                             ReaderContext* context, uint64_t progressContext, int transparentIndex,
                             int compose);
