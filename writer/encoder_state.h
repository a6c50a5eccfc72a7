// The record of one writer call, EncoderState, shared by the stream writer, the LZW encoder and
// the pixel walker, with the sizes of the encoder's buffers.
#pragma once
#include <stdint.h>
#include <stddef.h>

#include "host_api.h"

// Slots of the string table's first layout, whose probing decides which strings it loses (see
// slotsHeld); a prime, so that a probe visits every slot.
#define HASH_SLOTS 5003
// Slots of the 8-bit string table: a power of two, fewer than a sixteenth of them ever taken, so
// that a string seldom finds its first slot taken by another, whose branch photos cannot foresee;
// 128 KiB, past the first-level cache, measured faster than 64 KiB in it with twice the
// collisions. Images of fewer than 64 Ki pixels take the small table, fewer than a quarter of
// its slots taken; those of fewer than a megapixel the medium one, 64 KiB, since a freed block
// past about 80 KiB goes back to the system under Windows and each save then maps it afresh.
#define STRING_SLOTS 65536
#define MEDIUM_STRING_SLOTS 32768
#define SMALL_STRING_SLOTS 16384
// Slots of the 8-bit string table of large images that look like photos (LooksLikeAPhoto), whose
// strings end every few pixels: a string finds its first slot taken half as often as in the
// table of STRING_SLOTS.
#define PHOTO_STRING_SLOTS 131072
// Codes of a table generation: 0 to 4095.
#define CODE_SLOTS 4096
// Slots of codeKeys: one per code, and one more that the plain 8-bit walk's hits store into while
// the table is full.
#define CODE_KEY_SLOTS (CODE_SLOTS + 1)
// Pixels an 8-bit string jump skips at once (see jumps); in images of WIDE_JUMP_MIN_PIXELS or
// more, the pixels of a wide jump, learnt in two halves of JUMP_PIXELS.
#define JUMP_PIXELS 8
#define WIDE_JUMP_PIXELS 16
// Jumps of the jumps' block: one per tag, and a spare one that the jumps not kept are written to.
#define JUMP_SLOTS (CODE_SLOTS + 1)
#define SPARE_JUMP CODE_SLOTS
// Size in bytes of the buffer that gathers the data sub-blocks of one row of width pixels: more
// than the 253 bytes a row can find waiting, plus the codes of the row (each pixel ending at most
// one 12-bit code, a clear code per 3836 of them and one more, and the last two codes), plus the
// 8 bytes the code packer stores at a time. Sized by the row, so that a thumbnail's is a few
// hundred bytes; the widest row, 65535 pixels, takes 98,595.
constexpr uint32_t DataBytesFor(uint32_t width) {
    return 253 + ((width + width / 3836 + 4) * 12 + 7) / 8 + 8;
}
// Size in bytes of the buffer a 1- or 4-bit row of width pixels is unpacked into: the row and one
// pixel more, rounded up to a whole byte of 1-bit pixels, which covers a whole byte of 4-bit ones
// too (65536 for the widest row).
constexpr uint32_t RowPixelBytesFor(uint32_t width) { return (width + 8) & ~7u; }
// Entries of a colour's runs (4 bits): its length, then the links of the strings of 1 to 4095
// pixels of the colour; a generation has no longer one.
#define RUN_SLOTS 4096
// Colours of the runs, whose entries lie side by side: entry k of colour c is runs[k * 16 + c].
#define RUN_COLOURS 16
// The same for 8 bits, the strings of 1 to 63 pixels: the lookups and the jumps go on past them.
#define BYTE_RUN_SLOTS 64

// A string's jump (8 bits): the PIXELS pixels last seen after the string, each string on the
// way found in the table, with those strings' tags, so that a walk that meets the string followed
// by the same pixels goes past as many of them as agree with one compare.
template <uint32_t PIXELS>
struct StringJump {
    uint8_t pixels[PIXELS];  // in memory order
    uint16_t tags[PIXELS];   // tags[i]: tag of the string extended by pixels 0 to i
    uint32_t generation;     // the table generation it was learnt in; 0 when none
    uint32_t count;          // how many of the pixels it holds, 1 to PIXELS
};
// A narrow jump is half a cache line: its block is the 128 KiB that JUMP_MIN_PIXELS was measured
// against. A wide one is padded to a whole line, which no jump then straddles; its block of
// 256 KiB is taken only in the large images that pay for it (WIDE_JUMP_MIN_PIXELS).
struct WideStringJump : StringJump<WIDE_JUMP_PIXELS> {
    uint32_t unused[2];
};
static_assert(sizeof(StringJump<JUMP_PIXELS>) == 32, "a narrow string jump's size");
static_assert(sizeof(WideStringJump) == 64, "a wide string jump's size");

// The record of one WriteGifStream call, cleared to zeros before use. Its fields in groups, by
// the component that sets them and the depths that hold them; a buffer's pointer is valid while
// its block is held, and a depth that does not use a buffer leaves both null.
struct EncoderState {
    // Where the call's blocks and reports go (all depths).
    HDATAFILE output;          // where every block is written (set by the stream writer)
    int32_t interlaced;        // 1: the rows in the four interlace passes (set by the stream
                               // writer, as are the progress total and context)
    int32_t progressTotal;     // the total every progress report gives
    uint64_t progressContext;  // the host's progress context
    int32_t progressCount;     // progress reports the encoder made so far, 0 to height - 1

    // The DIB and its rows (set by the stream writer, walked by the pixel walker; all depths).
    BITMAPINFOHEADER* header;  // the locked DIB header; null while the DIB is not locked
    uint16_t width;            // pixels per row, 0 to 65535
    uint16_t height;           // rows of the image, 0 to 65535
    const uint8_t* topRow;     // first byte of image row 0 (the top): the last DIB row when
                               // bottom-up, the first when top-down
    ptrdiff_t rowStep;         // bytes from one image row to the one below: minus or plus the
                               // DIB's stride, a multiple of 4, at most 65536
    int32_t interlacePass;     // interlace pass of the next row, 0 to 3
    uint16_t row;              // image row fetched next, counted from the top, below height
                               // until the last row is fetched
    uint16_t rowsDone;         // rows completed so far in the order fetched, 0 to height
    int64_t remainingPixels;   // pixels not yet fetched, width * height at the start, down to 0
    // The row unpacked (pixel walker; 1 and 4 bits).
    uint8_t* rowPixels;  // the current 1- or 4-bit row, a pixel per byte (RowPixelBytesFor), in
                         // workBlock

    // The codes and their sub-blocks (LZW encoder's code packer; all depths).
    int32_t initCodeSize;  // LZW minimum code size + 1: 3, 5 or 9 (set by the stream writer)
    int32_t clearCode;     // 2^(initCodeSize - 1): 4, 16 or 256
    int32_t endCode;       // clearCode + 1
    int32_t nextCode;      // code the next new string receives, clearCode + 2 to 4096
    int32_t codeSize;      // width in bits of the next code, initCodeSize to 12
    int32_t maxCode;       // largest code codeSize bits hold; 4096 once codeSize is 12
    uint64_t bitBuffer;    // bits of the byte after them, the oldest in the lowest position
    int32_t bitCount;      // valid bits in bitBuffer, 0 to 7 between codes
    uint32_t dataCount;    // whole bytes waiting in data, 0 to 253 between rows
    uint8_t* data;         // DataBytesFor(width) bytes gathering data sub-blocks, in workBlock

    // The hashed string table (8 bits).
    HGLOBAL stringsBlock;    // block of strings
    uint32_t stringMask;     // the slots of strings less one: PHOTO_STRING_SLOTS, STRING_SLOTS,
                             // MEDIUM_STRING_SLOTS or SMALL_STRING_SLOTS
    const uint32_t* spread;  // 256 entries: the scatter of each pixel over those slots
    uint16_t* strings;       // stringMask + 1 entries, the tag of a string's code (the code
                             // itself, never 0), the string known by the key its code entered
                             // in codeKeys; 0 when empty
    HGLOBAL jumpsBlock;      // block of jumps; null until the first row that takes them
    void* jumps;             // JUMP_SLOTS entries, the jump of each tag's string: narrow, or
                             // WideStringJump in the images WideJumps picks; null when not held
    int32_t jumpsAskedFor;   // 1 once the jumps' block was asked for, whether or not it was had
    int32_t jumpRow;         // 1 when the next row takes the jumps, else 0
    int32_t endsRow;         // 1 when the next row learns jumps where strings end, too
    int32_t runsRow;         // 1 when the next row takes the runs, too
    int32_t plainRow;        // 1 when the next row takes the walk without a branch on the hit
    uint32_t generation;     // table generations so far, from 1; a jump of another is of
                             // strings that the table no longer holds

    // The direct string tables (1 and 4 bits).
    HGLOBAL childrenBlock;       // block of children
    uint16_t* children;          // 2^bits columns of CODE_SLOTS, entry c of pixel p's column the
                                 // code of string c and pixel p; 0 when there is none
    HGLOBAL runsBlock;           // block of runs (4 bits; 8 bits with the jumps, null till then)
    uint16_t* runs;              // 4 bits: runLimit + 1 rows of RUN_COLOURS entries, one per
                                 // colour c: in row 0 the length n, 1 to runLimit, of the longest
                                 // string c c ... c the table reaches, in row k (1 to n) the link
                                 // of the string of k pixels c. 8 bits: 256 lengths n, one per
                                 // colour, then 256 rows of BYTE_RUN_SLOTS, one per colour,
                                 // holding the links in entries 1 to n; n is of the run strings
                                 // the walk with the jumps has found so far, which the table may
                                 // outgrow
    uint32_t runLimit;           // the longest 4-bit run kept: the width (no run lookup passes
                                 // the row's end), 1 at least and RUN_SLOTS - 1 at most
    HGLOBAL grandchildrenBlock;  // block of grandchildren (1 bit only)
    uint16_t* grandchildren;     // 4 columns of CODE_SLOTS, entry c of column 2 * a + b the
                                 // code of string c and pixels a and b; 0 when there is none

    // The first layout, whose lost strings every depth reproduces (all depths).
    uint8_t* slotsHeld;  // HASH_SLOTS bytes, what the first layout put in each slot: none,
                         // the key 0 or another key (SLOT_EMPTY, SLOT_KEY_ZERO and
                         // SLOT_OTHER_KEY), kept only in the generations whose lost strings
                         // depend on it (exactLayout)
    uint32_t* codeKeys;  // CODE_KEY_SLOTS keys: that of each code entered in this
                         // generation, clearCode + 2 to nextCode - 1
    // The block of codeKeys, slotsHeld, rowPixels (1 and 4 bits) and data, one after another.
    HGLOBAL workBlock;
    int32_t slotZeroTaken;  // 1 once this generation entered a key whose first slot is 0
    int32_t exactLayout;    // 1 while slotsHeld holds this generation's layout, else 0
    int32_t unenteredCode;  // the first code whose key the plain 8-bit walk left waiting for
                            // the kept first layout (to nextCode - 1), nextCode when none waits
};
