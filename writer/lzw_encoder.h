// The LZW encoder of the GIF writer: turns the pixels of one image into variable-width codes,
// packed least significant bit first into data sub-blocks of at most 254 bytes. Also holds the
// record of one writer call and the write operation every writer byte goes through.
#pragma once
#include <stdint.h>
#include <stddef.h>

#include "host_api.h"

// Slots of the string table; a prime, so that a probe visits every slot.
#define HASH_SLOTS 5003
// Size in bytes of the buffer that gathers one data sub-block (254 used).
#define PACKET_BYTES 257

// The record of one WriteGifStream call, cleared to zeros before use.
struct EncoderState {
    BITMAPINFOHEADER* header;  // the locked DIB header; null while the DIB is not locked
    const uint8_t* bits;       // first byte of the DIB's pixel rows as they lie in memory
    int32_t stride;            // bytes per DIB row, a multiple of 4, at most 65536
    uint16_t width;            // pixels per row, 0 to 65535
    uint16_t height;           // rows of the image, 0 to 65535
    const uint8_t* topRow;     // first byte of image row 0 (the top): the last DIB row when
                               // bottom-up, the first when top-down
    ptrdiff_t rowStep;         // bytes from one image row to the one below: -stride or +stride
    int32_t interlacePass;     // interlace pass of the next pixel, 0 to 3
    uint16_t column;           // column of the next pixel, 0 to width - 1
    uint16_t row;              // image row of the next pixel, counted from the top
    uint16_t rowsDone;         // rows completed so far, in the order fetched
    int32_t codeSize;          // width in bits of the next code, initCodeSize to 12
    int32_t maxCode;           // largest code codeSize bits hold; 4096 once codeSize is 12
    HGLOBAL hashTableBlock;    // block of hashTable; null when not held
    int32_t* hashTable;        // HASH_SLOTS keys (pixel * 4096 + prefix code); -1 when empty
    HGLOBAL codeTableBlock;    // block of codeTable; null when not held
    uint16_t* codeTable;       // HASH_SLOTS codes; slot i is the code of the key in hashTable[i]
    int32_t nextCode;          // code the next new string receives, clearCode + 2 to 4096
    int32_t clearPending;      // 1 from the decision to clear until OutputCode resets the width
    int64_t remainingPixels;   // pixels not yet fetched, width * height at the start
    int32_t initCodeSize;      // LZW minimum code size + 1: 3, 5 or 9
    int32_t clearCode;         // 2^(initCodeSize - 1)
    int32_t endCode;           // clearCode + 1
    uint8_t packetCount;       // bytes waiting in packet, 0 to 253 between codes
    HGLOBAL packetBlock;       // block of packet; null when not held
    uint8_t* packet;           // PACKET_BYTES bytes gathering the current data sub-block
    uint32_t bitBuffer;        // bits not yet emitted, the oldest in the lowest position
    int32_t bitCount;          // valid bits in bitBuffer, 0 to 7 between codes
    int32_t progressCount;     // progress reports made so far
    HDATAFILE output;          // where every block is written
};

// The output failure of the GIF writer: a failed write, or the screen size of an appended-to
// stream read back short. Thrown only by WriteOrFail and the stream writer's screen-size fix-up,
// caught only in WriteGifStream, so it never leaves the library.
struct GifWriteError {};

// Writes count bytes through __hwriteEx and returns its result; a result of 0 throws
// GifWriteError. A short write is not a failure. Defined with the stream writer.
int32_t WriteOrFail(HDATAFILE file, const void* bytes, int32_t count);

// Locks dib into state->header and takes the three encoder buffers. 0 when the DIB cannot be
// locked, its bit count is not 1, 4 or 8, or a buffer cannot be had; nothing is then left locked
// or allocated and state->header is null.
int AllocEncoderBuffers(HGLOBAL dib, EncoderState* state);

// Unlocks dib if state->header holds it, and unlocks and frees each buffer whose block is held,
// clearing the handles. Safe to call more than once.
void FreeEncoderBuffers(HGLOBAL dib, EncoderState* state);

// Writes the image data of the DIB described by state as data sub-blocks, from the first clear
// code to the end code, pulling the pixels through NextPixel. The caller has set header, the row
// geometry, remainingPixels, initCodeSize and output, and zeroed the rest. One PercentProgress
// call per completed row but the last; 0 when the user cancels there (status 1 set), 1 when the
// data is complete. A failed write throws GifWriteError.
int CompressImageData(int interlaced, int32_t progressTotal, EncoderState* state,
                      uint64_t progressContext);

// Appends one code, codeSize bits wide, then widens or resets the code width as the table
// demands. The end code also flushes the last bits and the waiting sub-block.
void OutputCode(int32_t code, EncoderState* state);

// Writes the bytes waiting in packet as one data sub-block: the count byte, then the bytes.
void FlushPacket(EncoderState* state);

// Empties every slot of hashTable; codeTable is left as it is.
void ClearHashTable(EncoderState* state);
