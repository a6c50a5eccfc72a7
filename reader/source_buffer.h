// The record of one reader call and the stream it reads: the whole GIF stream copied into one
// zero-padded block, the bounded byte fetch every walk takes its bytes with, the skipping of
// sub-block chains and extensions, and the decoder's work buffers.
#pragma once
#include <stdint.h>

#include "gif_format.h"
#include "win_services.h"

// Zero bytes kept behind the stream. They make the in-place reads safe: a fixed-size read that
// starts at or before end and takes at most SOURCE_PADDING bytes never leaves the block, and
// reads zeros for whatever lies beyond the stream. The walks read the signature, the screen
// descriptor (once the signature has matched, so at or before end) and the image descriptor
// (from just behind its introducer, at end at the latest) this way, without a test of end.
#define SOURCE_PADDING 10
static_assert(SIGNATURE_BYTES <= SOURCE_PADDING && SCREEN_DESCRIPTOR_BYTES <= SOURCE_PADDING &&
                  IMAGE_DESCRIPTOR_BYTES <= SOURCE_PADDING,
              "a descriptor read in place must fit in the padding behind the stream");

#define DECODE_TABLE_ENTRIES 4096
// Bytes of each table entry's tail: the last 1 to 8 characters of its string.
#define DECODE_TAIL_BYTES 8
// The longest string the decoder writes; a string that would be longer ends the decode.
#define DECODE_MAX_STRING 4096
// Bytes of the string table's block and where its parts start in it.
#define DECODE_LINKS_AT (DECODE_TABLE_ENTRIES * DECODE_TAIL_BYTES)
#define DECODE_PREFIXES_AT (DECODE_LINKS_AT + DECODE_TABLE_ENTRIES * 4)
#define DECODE_TABLE_BYTES (DECODE_PREFIXES_AT + DECODE_TABLE_ENTRIES * 2)
#define PALETTE_BYTES 1024

// One reader call. Zeroed at the start of the call; every buffer is a movable global block
// (handle) and its locked contents (pointer), released by FreeWorkBuffers.
// Why a reader call gave up where the stream's data did not decide it: the host's cancel, or
// memory, a lock or a read of the opened stream that failed. A caller that takes a null frame
// for the end of the stream must not take these for it.
enum { READER_FAILURE_NONE = 0, READER_CANCELLED = 1, READER_NO_RESOURCES = 2 };

struct ReaderContext {
    // The DIB being drawn into (row writer).
    BITMAPINFOHEADER* header;  // locked header of the DIB being drawn
    uint8_t* bits;             // its first pixel row (the bottom row)
    int32_t stride;            // bytes per DIB row
    uint16_t imageHeight;      // rows of the image being decoded, 0 to 65535

    // Row counters; the decoder zeroes them per image, the row writer advances them.
    int32_t interlacePass;     // 0 to 3
    uint32_t row;              // image row the next row handed over goes to; stops past imageHeight
    uint32_t rowsDone;         // rows handed over so far, placed or not

    // LZW decoder state.
    int16_t codeSize;          // current code width, minCodeSize + 1 to 12
    int16_t clearCode;         // 2^minCodeSize, 4 to 512
    uint16_t endCode;          // clearCode + 1
    int16_t firstFree;         // clearCode + 2, the first table entry
    int16_t codeLimit;         // 2^codeSize, entries reachable at the current width
    int16_t nextCode;          // next free table entry, firstFree to 4096
    int failure;               // READER_*: why the call gave up where the data did not decide it
    int16_t blockBytesLeft;    // bytes of the current sub-block not taken; < 0 after the terminator
    int16_t bitsLeft;          // bits of curByte not used yet, 0 to 8
    uint8_t curByte;           // byte being unpacked
    const uint8_t* blockPtr;   // next byte of the current sub-block, read in place in the
                               // source block


    // The string table, in one block: the tails, then the links, then the prefixes. Entry k is
    // the string of prefix[k] followed by one character; tail and link let a string be written
    // in place, eight characters a step, without walking prefixes.
    HGLOBAL tableHandle;
    uint8_t* tail;             // DECODE_TAIL_BYTES per entry: its string's last (length-1)%8+1
                               // characters, then bytes of no meaning
    uint32_t* link;            // per entry: its string's length, and the entry whose string is
                               // this one's without its tail (the layout is the decoder's)
    uint16_t* prefix;          // DECODE_TABLE_ENTRIES prefix codes
    HGLOBAL globalPaletteHandle;
    RGBQUAD* globalPalette;    // 256 entries of the global colour table
    HGLOBAL localPaletteHandle;
    RGBQUAD* localPalette;     // 256 entries of the latest local colour table

    // The source buffer.
    HGLOBAL sourceHandle;      // stream size + SOURCE_PADDING bytes, locked for the whole call
    const uint8_t* cursor;     // next byte to read; may stand beyond end after a table step
    const uint8_t* end;        // one past the last stream byte
    int64_t dataLimit;         // bytes of the current image's sub-block chain, at least 1
    int64_t consumed;          // bytes taken by fetches and skips since last cleared

    // Placement of the image on the DIB (row writer).
    int32_t left;              // DIB column of the image's first pixel, 0 to 65535
    int32_t top;               // DIB row, from the top, of the image's first row
    int32_t canvasHeight;      // rows the placement counts in: row r goes to canvasHeight-1-top-r
};

// What a Graphic Control Extension says about the images that follow it.
struct FrameControl {
    int disposal;          // 0 to 7
    int transparentIndex;  // 0 to 255, or -1 when the extension has no transparent colour
};

// Copies the stream named by path/memHandle into a new locked block of size + 10 zero-padded
// bytes, read in chunks of 32767 bytes. Fills sourceHandle, cursor and end. 1 on success; on
// failure nothing is held. A stream whose size + 10 does not fit in 32 bits fails.
int LoadSourceBuffer(const WCHAR* path, HGLOBAL memHandle, ReaderContext* context);

// Allocates and locks the string table, globalPalette and localPalette, in that
// order. 0 at the first failure; what was allocated stays for FreeWorkBuffers.
int AllocWorkBuffers(ReaderContext* context);

// The reader's one way to take memory: a zero-filled movable block of bytes, locked. 1 with
// handle and contents set; 0 with handle null and READER_NO_RESOURCES in the context.
int AllocLockedBlock(ReaderContext* context, SIZE_T bytes, HGLOBAL* handle, void** contents);
// Unlocks and frees a block taken that way, and clears its handle; a null handle is no block.
void FreeLockedBlock(HGLOBAL* handle);

// Unlocks, frees and clears every buffer of the context that is allocated, the source included.
void FreeWorkBuffers(ReaderContext* context);

// The bounded fetch: while cursor is not beyond end, stores the byte at cursor (at end itself the
// first padding zero), advances cursor and consumed, and returns 1. Beyond end returns 0 and
// changes nothing. The walks take single bytes and sub-block sizes this way; the descriptors are
// read in place under the padding rule above, colour tables after a test against end, and the
// decoder reads a sub-block's bytes in place once it has measured them against end.
inline int FetchByte(ReaderContext* context, uint8_t* value) {
    if (context->cursor > context->end) return 0;
    *value = *context->cursor++;
    context->consumed++;
    return 1;
}

// With cursor on the size byte of a chain of data sub-blocks, moves it just past the chain's
// zero-size terminator, or stops at end + 1 when the stream ends first.
void SkipSubBlocks(ReaderContext* context);

// With cursor on the label byte of an extension, moves cursor past the extension. A Graphic
// Control Extension overwrites both fields of frameControl; other labels leave it alone. An
// unknown label is passed over alone: the caller walks on from the byte behind it.
void ParseExtension(uint8_t label, ReaderContext* context, FrameControl* frameControl);
