// The record of one reader call, which every part of the reader takes by pointer: the stream it
// reads, the work buffers, the LZW decoder's table and the DIB the rows are drawn into.
#pragma once
#include <stdint.h>

#include "win_services.h"

// Why a reader call gave up where the stream's data did not decide it: the host's cancel, or
// memory, a lock or a read of the opened stream that failed. A caller that takes a null frame
// for the end of the stream must not take these for it.
enum { READER_FAILURE_NONE = 0, READER_CANCELLED = 1, READER_NO_RESOURCES = 2 };

// Zeroed at the start of the call; every buffer is a movable global block (handle) and its locked
// contents (pointer), released together by FreeWorkBuffers.
struct ReaderContext {
    // The source buffer, filled by LoadSourceBuffer; the walks and the decoder read it.
    HGLOBAL sourceHandle;   // stream size + SOURCE_PADDING bytes, locked for the whole call
    const uint8_t* cursor;  // next byte to read; may stand beyond end, within the padding,
                            // after a table step or a descriptor read in place
    const uint8_t* end;     // one past the last stream byte: the first padding zero
    int64_t consumed;       // bytes taken by fetches and skips since the code reader last
                            // cleared it, its bound on an image's data; the comment capture
                            // puts back what its look ahead took
    int64_t dataLimit;      // bytes of the image's sub-block chain, sizes, data and terminator,
                            // at least 1: the code reader reads no code past it
    int failure;            // READER_*: why the call gave up where the data did not decide it

    // Work buffers, taken by AllocWorkBuffers.
    HGLOBAL tableHandle;
    uint8_t* stringTable;  // the decoder's string table, DECODE_TABLE_BYTES laid out as
                           // lzw_table.h draws; kept from image to image of one call
    HGLOBAL globalPaletteHandle;
    RGBQUAD* globalPalette;  // 256 entries of the global colour table (frame loader)
    HGLOBAL localPaletteHandle;
    RGBQUAD* localPalette;  // 256 entries of the latest local colour table (frame loader)

    // The LZW decoder's special codes, set per image by DecodeImageData.
    int16_t clearCode;  // 2^minCodeSize, 4 to 512
    uint16_t endCode;   // clearCode + 1
    int16_t firstFree;  // clearCode + 2, the first entry an image makes

    // The DIB being drawn into, set by the frame loader, drawn by the row writer.
    BITMAPINFOHEADER* header;  // locked header of the DIB
    uint8_t* bits;             // its first pixel row (the bottom row)
    int32_t stride;            // bytes per DIB row, a multiple of 4
    int32_t left;              // DIB column of the image's first pixel, 0 to 65535
    int32_t top;               // DIB row, from the top, of the image's first row
    int32_t canvasHeight;      // rows the placement counts in: row r goes to canvasHeight-1-top-r
    uint16_t imageHeight;      // rows of the image being decoded, 0 to 65535
    int32_t canvasZero;        // 1 while the DIB under the image is all zeros, as the first
                               // composed image finds the canvas built for it: a transparent
                               // pixel then places a 0 without reading the DIB

    // The colour canvas, drawn instead of a DIB when the composed images' tables disagree: each
    // pixel keeps its own image's colour. header is null while it is drawn.
    uint32_t* colours;             // canvasWidth x canvasHeight 0x00RRGGBB, bottom row first;
                                   // null when rows go into the DIB
    const uint32_t* colourLookup;  // 256 colours of the image's indices, black past its table
    uint32_t padColour;            // colour 0 of the image that built the canvas
    int32_t canvasWidth;           // columns of the colour canvas: the screen width
    int32_t canvasDepth;           // 1, 4 or 8: the depth whose start-column rounding and
                                   // transparency the images are placed with

    // Row counters; the decoder zeroes them per image, the row writer advances them.
    int32_t interlacePass;  // 0 to 3
    uint32_t row;           // image row the next row handed over goes to; stops past imageHeight
    uint32_t rowsDone;      // rows handed over so far, placed or not
};
