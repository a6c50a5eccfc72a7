// The LZW encoder of the GIF writer: the string tables, the code packer and the sub-block writer,
// and the buffers that hold them for one writer call. Strings of 8-bit images are found in a
// hash of their codes' tags, and where they run long, as in graphics, many pixels at a time through
// each string's jump; those of 1- and 4-bit images in direct tables of children, which 4 bits
// add a row of run strings per colour to, and 1 bit a table of grandchildren. docs/lzw-tables.md
// draws each table with its entries and the steps that fill it.
//
// The first encoder kept its strings in an open-addressed hash of 5003 slots whose probe ended
// at a slot holding the key 0 ("pixel 0 after code 0") as at an empty one, and overwrote it: that
// string was lost from the table, which the codes written show. The strings are now found in a
// table of their own; the first layout is rebuilt, from the keys of the codes entered so far,
// only in a generation where the key 0 cannot have slot 0 (the one slot no other key's probe
// reaches), and kept to the generation's end, so that the same strings are lost.
#include "lzw_encoder.h"

#include <emmintrin.h>
#include <string.h>

#include <type_traits>

#include "byte_vectors.h"
#include "pixel_walker.h"
#include "write_or_fail.h"

namespace {
// The largest code plus one: once nextCode reaches it, the next miss starts a new table.
const int32_t CODE_LIMIT = 4096;
// Bytes of a full data sub-block.
const uint32_t SUB_BLOCK_BYTES = 254;
// Slot of a key in the first layout: pixel shifted by 8 - 4, where 4 doublings take HASH_SLOTS
// past 65536.
const int HASH_SHIFT = 4;

inline uint32_t MinOf(uint32_t a, uint32_t b) { return a < b ? a : b; }

// ifZero when test is 0, else otherwise, by a conditional move: for a select on data that no
// branch predictor foresees, which compilers would otherwise turn into a branch.
inline uint32_t SelectIfZero(uint32_t test, uint32_t ifZero, uint32_t otherwise) {
    asm("test %1, %1\n\tcmovz %2, %0" : "+r"(otherwise) : "r"(test), "r"(ifZero) : "cc");
    return otherwise;
}

// A code's tag, by which the 8-bit string table knows its strings, and back: the code itself.
// The pixel's scatter below spreads the strings over the slots, and gives the strings of one
// pixel a slot each, so that the tag needs no scatter of its own, which would put a multiply in
// every lookup. The mask keeps a broken table's entry inside codeKeys.
inline uint32_t TagOf(uint32_t code) { return code; }
inline uint32_t CodeOf(uint32_t tag) { return tag & 0xFFF; }

// A scatter of each pixel value over the slots of a table of 2^bits: a string's home slot is its
// prefix's tag past this, so that a lookup adds the tag to a pixel's row of home slots in its
// address rather than with a step of its own. The scatter stops CODE_SLOTS short of the table's
// end, so that no tag takes a home slot past it. One per table size, so that the lookup takes no
// more steps for either.
struct PixelSpread {
    uint32_t slots[256];
};
constexpr PixelSpread MakePixelSpread(int bits) {
    PixelSpread spread = {};
    for (uint32_t pixel = 0; pixel < 256; pixel++) {
        uint64_t scatter = pixel * 0x9E3779B1u;
        spread.slots[pixel] = (uint32_t)((scatter * ((1u << bits) - CODE_SLOTS)) >> 32);
    }
    return spread;
}
static_assert(PHOTO_STRING_SLOTS == 1 << 17 && STRING_SLOTS == 1 << 16 &&
                  MEDIUM_STRING_SLOTS == 1 << 15 && SMALL_STRING_SLOTS == 1 << 14,
              "the scatters' sizes");
constexpr PixelSpread PHOTO_PIXEL_SPREAD = MakePixelSpread(17);
constexpr PixelSpread PIXEL_SPREAD = MakePixelSpread(16);
constexpr PixelSpread MEDIUM_PIXEL_SPREAD = MakePixelSpread(15);
constexpr PixelSpread SMALL_PIXEL_SPREAD = MakePixelSpread(14);

// The scatter of a table of slots slots.
constexpr const uint32_t* SpreadOf(uint32_t slots) {
    return slots == PHOTO_STRING_SLOTS    ? PHOTO_PIXEL_SPREAD.slots
           : slots == STRING_SLOTS        ? PIXEL_SPREAD.slots
           : slots == MEDIUM_STRING_SLOTS ? MEDIUM_PIXEL_SPREAD.slots
                                          : SMALL_PIXEL_SPREAD.slots;
}

inline uint32_t HomeSlot(const uint32_t* spread, uint32_t prefixTag, uint32_t pixel) {
    return spread[pixel] + prefixTag;
}

// The home slots of the strings that end in pixel, one per prefix tag: the slot of tag t is
// t entries on, as HomeSlot adds, and a lookup indexes them by its tag.
inline const uint16_t* HomesOf(const uint16_t* strings, const uint32_t* spread, uint32_t pixel) {
    return strings + HomeSlot(spread, 0, pixel);
}

// How a row's loop holds its current string, the link: for 8 bits its code's tag; for 1 and 4
// bits its code, which indexes each pixel's column of children (ChildOf).
inline uint32_t LinkOf(uint32_t code, int bitCount) { return bitCount == 8 ? TagOf(code) : code; }
inline uint32_t CodeOfLink(uint32_t link, int bitCount) {
    return bitCount == 8 ? CodeOf(link) : link;
}

// Where a 1- or 4-bit table holds the child of the string link by pixel: a column of CODE_SLOTS
// per pixel, so that the index is the child's key. A row of pixels visits the strings the rows
// before it entered, much in the order they were entered, and so the children of one pixel for
// codes near one another, which a column keeps in the same cache lines.
inline uint32_t ChildOf(uint32_t link, uint32_t pixel) { return pixel << 12 | link; }
// The same for the 1-bit grandchild of link by the pixels a then b: a column per pair.
inline uint32_t GrandchildOf(uint32_t link, uint32_t a, uint32_t b) {
    return (a << 1 | b) << 12 | link;
}

// Takes one zero-filled movable block of bytes and locks it; 0 when either step fails, with
// nothing left allocated.
template <typename T>
int TakeBuffer(SIZE_T bytes, HGLOBAL* block, T** pointer) {
    *block = GlobalAlloc(GHND, bytes);
    if (!*block) return 0;
    *pointer = (T*)GlobalLock(*block);
    if (*pointer) return 1;
    GlobalFree(*block);
    *block = nullptr;
    return 0;
}

template <typename T>
void ReleaseBuffer(HGLOBAL* block, T** pointer) {
    if (!*block) return;
    GlobalUnlock(*block);
    GlobalFree(*block);
    *block = nullptr;
    *pointer = nullptr;
}

// The row coder's part of the state, copied into a local for the length of a row: the code
// packer's fields, and the tables a row enters its strings in (null where the depth has none).
// The stores into the data buffer may alias anything, and would otherwise send every field back
// to memory for every code.
struct Coder {
    uint64_t bitBuffer;
    int32_t bitCount;
    uint8_t* out;  // the byte after the whole bytes made so far
    int32_t codeSize;
    int32_t maxCode;
    int32_t nextCode;
    int32_t initCodeSize;
    int32_t clearCode;
    uint16_t* strings;
    uint16_t* children;
    uint16_t* runs;
    uint32_t runLimit;
    uint16_t* grandchildren;
    uint32_t* codeKeys;
};

// The tables are state's own and are not stored back.
Coder LoadCoder(const EncoderState* state) {
    Coder coder;
    coder.strings = state->strings;
    coder.children = state->children;
    coder.runs = state->runs;
    coder.runLimit = state->runLimit;
    coder.grandchildren = state->grandchildren;
    coder.codeKeys = state->codeKeys;
    coder.bitBuffer = state->bitBuffer;
    coder.bitCount = state->bitCount;
    coder.out = state->data + state->dataCount;
    coder.codeSize = state->codeSize;
    coder.maxCode = state->maxCode;
    coder.nextCode = state->nextCode;
    coder.initCodeSize = state->initCodeSize;
    coder.clearCode = state->clearCode;
    return coder;
}

void StoreCoder(const Coder& coder, EncoderState* state) {
    state->bitBuffer = coder.bitBuffer;
    state->bitCount = coder.bitCount;
    state->dataCount = (uint32_t)(coder.out - state->data);
    state->codeSize = coder.codeSize;
    state->maxCode = coder.maxCode;
    state->nextCode = coder.nextCode;
}

// Appends width bits of value (up to 56), the lowest first. The 8 bytes of the bit buffer are
// stored at once: the whole bytes among them stay, the byte being filled is stored again with the
// next bits.
inline void PutBitsOfWidth(uint64_t value, int32_t width, Coder* coder) {
    coder->bitBuffer |= value << coder->bitCount;
    coder->bitCount += width;
    memcpy(coder->out, &coder->bitBuffer, 8);
    coder->out += coder->bitCount >> 3;
    coder->bitBuffer >>= coder->bitCount & ~7;
    coder->bitCount &= 7;
}

// Appends one code, codeSize bits wide.
inline void PutBits(int32_t code, Coder* coder) {
    PutBitsOfWidth((uint64_t)code, coder->codeSize, coder);
}

// Appends a code, then widens the code width when the table has outgrown it: the width changes
// after the code that was written with the old one.
inline void PutCode(int32_t code, Coder* coder) {
    PutBits(code, coder);
    if (coder->nextCode > coder->maxCode) {
        coder->codeSize += 1;
        coder->maxCode = coder->codeSize == 12 ? CODE_LIMIT : (1 << coder->codeSize) - 1;
    }
}

// Appends the clear code with the width in force, and starts the first width again.
inline void PutClearCode(Coder* coder) {
    PutBits(coder->clearCode, coder);
    coder->codeSize = coder->initCodeSize;
    coder->maxCode = (1 << coder->codeSize) - 1;
}

// A string's first slot in the first layout, from its last pixel and its prefix's code.
inline int32_t FirstSlot(uint32_t pixel, int32_t prefixCode) {
    return (int32_t)(pixel << HASH_SHIFT) ^ prefixCode;
}

// Whether a string's first slot in the first layout is slot 0, the key 0's own. While the layout
// is not kept only these strings are looked at: the first of them takes slot 0, and the key 0
// coming after another has taken it is what has the layout rebuilt.
inline int FirstSlotIsZero(uint32_t pixel, int32_t prefixCode) {
    return FirstSlot(pixel, prefixCode) == 0;
}

// What a slot of the first layout holds: nothing, the key 0, or another key. Which key it is
// matters only for the key 0, so that a byte a slot is all the layout keeps.
const uint8_t SLOT_EMPTY = 0;
const uint8_t SLOT_KEY_ZERO = 1;
const uint8_t SLOT_OTHER_KEY = 2;

// Where the first layout's probe for a key it does not hold ends, which is where it enters the
// key: the first slot when empty, else the first slot of the probe after it that is empty or
// holds the key 0. The probe steps backwards by a fixed step, and adds 5003 when below 0.
int32_t FirstLayoutSlot(const uint8_t* slotsHeld, int32_t key) {
    int32_t slot = FirstSlot((uint32_t)key >> 12, key & 0xFFF);
    int32_t step = slot == 0 ? 1 : HASH_SLOTS - slot;
    int32_t second = slot - step;
    second += second < 0 ? HASH_SLOTS : 0;
    uint32_t firstHeld = slotsHeld[slot], secondHeld = slotsHeld[second];
    // The first two slots by selects (SLOT_EMPTY is 0): a branch only when both hold other
    // keys, which most keys' probes do not meet.
    uint32_t further =
        (uint32_t)(firstHeld != SLOT_EMPTY) & (uint32_t)(secondHeld == SLOT_OTHER_KEY);
    int32_t end = (int32_t)SelectIfZero(firstHeld, (uint32_t)slot, (uint32_t)second);
    if (__builtin_expect(further, 0)) {
        end = second;
        do {
            end -= step;
            if (end < 0) end += HASH_SLOTS;
        } while (slotsHeld[end] == SLOT_OTHER_KEY);
    }
    return end;
}

// Enters key in the first layout; 1 when it took the slot of the key 0, which it loses.
int EnterInFirstLayout(uint8_t* slotsHeld, int32_t key) {
    int32_t slot = FirstLayoutSlot(slotsHeld, key);
    int lost = slotsHeld[slot] == SLOT_KEY_ZERO;
    slotsHeld[slot] = key == 0 ? SLOT_KEY_ZERO : SLOT_OTHER_KEY;
    return lost;
}

// The 8-bit table has lost the rule every probe relies on: a slot of the probe is always empty
// (fewer than half the slots are ever taken), or the string removed is there. The save fails
// rather than probe for ever.
[[noreturn]] __attribute__((noinline, cold)) void FailBrokenTable() { throw GifWriteError{}; }

// Whether the entry of a taken slot is the string of key (pixel << 12 | prefix code), by the key
// its code entered.
inline int EntryHasKey(const uint32_t* codeKeys, uint32_t entry, uint32_t key) {
    return codeKeys[CodeOf(entry)] == key;
}

// The probe of key (pixel << 12 | prefix code) on from slot, whose entry is taken by another
// string: the entry of the slot that holds key's string, or 0 at the empty slot where it would
// go, that slot left in *slot. A probe that has met every slot has met no empty one:
// FailBrokenTable.
inline uint32_t ProbeOn(const uint16_t* strings, const uint32_t* codeKeys, uint32_t mask,
                        uint32_t key, uint32_t* slot, uint32_t entry) {
    uint32_t at = *slot;
    for (uint32_t steps = 0; entry != 0 && !EntryHasKey(codeKeys, entry, key);) {
        if (++steps > mask) FailBrokenTable();
        at = (at + 1) & mask;
        entry = strings[at];
    }
    *slot = at;
    return entry;
}

// The home slot of the string of key (pixel << 12 | prefix code).
inline uint32_t HomeSlotOfKey(const uint32_t* spread, uint32_t key) {
    return HomeSlot(spread, TagOf(key & 0xFFF), key >> 12);
}

// Images of this many pixels or more take wide jumps: under Wine, whose every free block above
// about 80 KiB goes back to the system, the 128 KiB more of their block measured 8 to 12% slower
// on the corpus graphics of 0.2 to 0.5 Mpix and 2 to 5% on the 1 Mpix photo, against the 10 to
// 30% the wide jumps gain the 12 Mpix graphics.
const uint64_t WIDE_JUMP_MIN_PIXELS = 4 << 20;

// Whether the image's jumps, when it takes them, are wide.
inline int WideJumps(const EncoderState* state) {
    return (uint64_t)state->width * state->height >= WIDE_JUMP_MIN_PIXELS;
}

// The jump of SPAN pixels (JUMP_PIXELS, WIDE_JUMP_PIXELS, or 0 for a walk without jumps).
template <uint32_t SPAN>
using JumpOf = typename std::conditional<SPAN == WIDE_JUMP_PIXELS, WideStringJump,
                                         StringJump<JUMP_PIXELS>>::type;

// How many of the SPAN pixels at ahead agree with a jump's, before the first that does not: one
// compare.
template <uint32_t SPAN>
inline uint32_t PixelsAgreeing(const uint8_t* ahead, const uint8_t* seen) {
    if constexpr (SPAN == WIDE_JUMP_PIXELS) {
        __m128i agree = _mm_cmpeq_epi8(LoadBytes16(ahead), LoadBytes16(seen));
        uint32_t differ = ~(uint32_t)_mm_movemask_epi8(agree) & 0xFFFF;
        return differ ? (uint32_t)__builtin_ctz(differ) : SPAN;
    } else {
        uint64_t now, then;
        memcpy(&now, ahead, sizeof now);
        memcpy(&then, seen, sizeof then);
        uint64_t differ = now ^ then;
        return differ ? (uint32_t)__builtin_ctzll(differ) >> 3 : SPAN;
    }
}

// Removes the 8-bit table's string of key (pixel << 12 | prefix code), and moves back each entry
// after it whose home slot the hole now lies between, so that no probe meets an empty slot too
// soon.
void RemoveString(uint16_t* strings, const uint32_t* codeKeys, uint32_t mask,
                  const uint32_t* spread, uint32_t key) {
    uint32_t slot = HomeSlotOfKey(spread, key);
    if (ProbeOn(strings, codeKeys, mask, key, &slot, strings[slot]) == 0) FailBrokenTable();
    uint32_t hole = slot;
    for (;;) {
        slot = (slot + 1) & mask;
        uint32_t entry = strings[slot];
        if (entry == 0) break;
        uint32_t home = HomeSlotOfKey(spread, codeKeys[CodeOf(entry)]);
        if (((slot - home) & mask) >= ((slot - hole) & mask)) {
            strings[hole] = entry;
            hole = slot;
        }
    }
    strings[hole] = 0;
}

// Enters key in the kept first layout, after the string tables have it; when it takes the slot
// of the key 0, takes the string "pixel 0 after code 0" out of them: the 8-bit table's key 0, or
// the children's entry 0, with colour 0's run (4 bits, and 8 bits where the walk keeps runs) and
// the grandchildren through it for 1 bit. 1 when it took that string out.
int EnterInKeptLayout(EncoderState* state, int32_t key) {
    if (!EnterInFirstLayout(state->slotsHeld, key)) return 0;
    // Colour 0's run is the root alone: "0 0" starts every longer one.
    if (state->runs) state->runs[0] = 1;
    if (state->strings) {
        RemoveString(state->strings, state->codeKeys, state->stringMask, state->spread, 0);
        // Code 0 is a single pixel: no other string's jump passes through "0 0".
        if (state->jumps && WideJumps(state)) {
            ((WideStringJump*)state->jumps)[TagOf(0)].generation = 0;
        } else if (state->jumps) {
            ((StringJump<JUMP_PIXELS>*)state->jumps)[TagOf(0)].generation = 0;
        }
    } else {
        state->children[ChildOf(0, 0)] = 0;
        if (state->grandchildren) {
            state->grandchildren[GrandchildOf(0, 0, 0)] = 0;
            state->grandchildren[GrandchildOf(0, 0, 1)] = 0;
        }
    }
    return 1;
}

// The rare part of entering code's key (pixel * 4096 + prefix code), after the string tables
// have it: called for a key whose first slot in the first layout is 0, and for every key while
// that layout is kept. Returns state->exactLayout.
int EnterInLayout(EncoderState* state, int32_t code, int32_t key) {
    if (!state->exactLayout) {
        // The first key whose first slot is 0 takes it, the key 0 too; no probe but its own
        // reaches slot 0, so a key 0 there is never lost.
        if (key != 0 || !state->slotZeroTaken) {
            state->slotZeroTaken = 1;
            return 0;
        }
        // The key 0 goes where other probes pass: rebuild the layout of the keys entered so far
        // (none has been lost yet) and keep it to the generation's end.
        memset(state->slotsHeld, SLOT_EMPTY, HASH_SLOTS);
        for (int32_t c = state->clearCode + 2; c < code; c++) {
            EnterInFirstLayout(state->slotsHeld, (int32_t)state->codeKeys[c]);
        }
        state->exactLayout = 1;
    }
    EnterInKeptLayout(state, key);
    return 1;
}

// The row of an 8-bit colour's run strings, after the 256 lengths.
inline uint16_t* ByteRunRowOf(uint16_t* runs, uint32_t colour) {
    return runs + 256 + colour * BYTE_RUN_SLOTS;
}

// Each colour's run is the root alone again. (An 8-bit row's root, entry 1, never changes: it is
// written once with the block.)
void ClearRuns(EncoderState* state) {
    if (state->strings) {  // 8 bits
        for (uint32_t colour = 0; colour < 256; colour++) state->runs[colour] = 1;
        return;
    }
    for (uint32_t colour = 0; colour < RUN_COLOURS; colour++) {
        state->runs[colour] = 1;
        state->runs[RUN_COLOURS + colour] = (uint16_t)LinkOf(colour, 4);
    }
}

// How many of pixels[0] to pixels[count - 1] are colour before the first that is not, or limit
// when that many are, or more. 16 pixels a compare while 16 are left in the row.
inline uint32_t RunOf(const uint8_t* pixels, uint32_t count, uint32_t limit, uint32_t colour) {
    uint32_t run = 0;
    const __m128i wanted = _mm_set1_epi8((char)colour);
    while (run + 16 <= count) {
        __m128i same = _mm_cmpeq_epi8(LoadBytes16(pixels + run), wanted);
        uint32_t other = ~(uint32_t)_mm_movemask_epi8(same) & 0xFFFF;
        if (other != 0) {
            return MinOf(run + (uint32_t)__builtin_ctz(other), limit);
        }
        run += 16;
        if (run >= limit) return limit;
    }
    while (run < count && run < limit && pixels[run] == colour) run++;
    return run;
}

// The length of the longest run string of colour that an 8-bit walk can take at pixels[x], where
// a string starts again at the pixel alone after a miss and the pixel after it is the same colour:
// at most the pixels of the colour from x on. The colour's run length counts only the run strings
// found so far, as the runs are kept by this walk alone; so the table is asked for the next longer
// one, in the colour's row, for as long as the pixels reach past the longest found, and each
// found is kept. Out of line: inlined, it cost the walk's lookups a register.
template <uint32_t SLOTS>
__attribute__((noinline)) uint32_t ByteRunLength(uint16_t* runs, const uint8_t* pixels,
                                                 uint32_t width, uint32_t x, uint32_t colour,
                                                 const uint16_t* strings,
                                                 const uint32_t* codeKeys) {
    uint32_t reach = 2 + RunOf(pixels + x + 2, width - x - 2, BYTE_RUN_SLOTS - 3, colour);
    uint16_t* row = ByteRunRowOf(runs, colour);
    uint32_t found = runs[colour];
    while (found < reach) {
        uint32_t prefix = row[found];
        uint32_t slot = HomeSlot(SpreadOf(SLOTS), prefix, colour);
        uint32_t entry = ProbeOn(strings, codeKeys, SLOTS - 1, colour << 12 | CodeOf(prefix), &slot,
                                 strings[slot]);
        if (entry == 0) break;
        row[++found] = (uint16_t)entry;
    }
    runs[colour] = (uint16_t)found;
    return MinOf(found, reach);
}

// The table is full: the string that missed is not entered; a clear code starts a new table.
inline void StartNewTable(Coder* coder, EncoderState* state) {
    if (state->runs) ClearRuns(state);
    if (state->strings) {
        memset(state->strings, 0, (state->stringMask + 1) * sizeof(uint16_t));
    } else {
        // A code's children lie in every pixel's column: all are cleared at once.
        memset(state->children, 0,
               ((size_t)CODE_SLOTS << state->header->biBitCount) * sizeof(uint16_t));
        if (state->grandchildren) {
            memset(state->grandchildren, 0, CODE_SLOTS * 4 * sizeof(uint16_t));
        }
    }
    state->slotZeroTaken = 0;
    state->exactLayout = 0;
    coder->nextCode = coder->clearCode + 2;
    PutClearCode(coder);
}

// The step of a BITS-bit row coder whose string, link, is not followed in the table by pixel:
// writes link's code, then enters the string extended by pixel under the next code (for 8 bits
// at slot, where the probe for it ended), in the depth's tables and by its key; or, when the
// table is full, starts a new one. 1 when it started a new table. Forced inline, so that each
// row loop keeps its state in registers across it as when it was written out in every loop.
template <int BITS>
__attribute__((always_inline)) inline int CodeMiss(uint32_t link, uint32_t pixel, uint32_t slot,
                                                   Coder* coder, int* exactLayout,
                                                   EncoderState* state) {
    int32_t prefixCode = (int32_t)CodeOfLink(link, BITS);
    PutCode(prefixCode, coder);
    if (coder->nextCode < CODE_LIMIT) {
        int32_t code = coder->nextCode++;
        if constexpr (BITS == 8) {
            coder->strings[slot] = (uint16_t)TagOf((uint32_t)code);
        } else {
            // (The whole table is cleared with each new one: a code's children lie apart.)
            coder->children[ChildOf(link, pixel)] = (uint16_t)LinkOf((uint32_t)code, BITS);
        }
        if constexpr (BITS == 1) {
            // The new string is also a grandchild of its prefix's prefix.
            if (prefixCode >= coder->clearCode) {
                uint32_t up = coder->codeKeys[prefixCode];
                coder->grandchildren[GrandchildOf(up & 0xFFF, up >> 12, pixel)] =
                    (uint16_t)LinkOf((uint32_t)code, 1);
            }
        }
        int32_t firstKey = (int32_t)(pixel << 12) + prefixCode;
        coder->codeKeys[code] = (uint32_t)firstKey;
        if constexpr (BITS == 4) {
            // A run of the colour one pixel longer than the longest yet, while it is one that a
            // row can hold.
            uint16_t* run = coder->runs + pixel;
            uint32_t length = run[0];
            if (length < coder->runLimit && run[length * RUN_COLOURS] == link) {
                run[0] = (uint16_t)(length + 1);
                run[(length + 1) * RUN_COLOURS] = (uint16_t)LinkOf((uint32_t)code, 4);
            }
        }
        // Last, after the depth's tables: a string the first layout loses is taken out of them.
        if (*exactLayout || FirstSlotIsZero(pixel, prefixCode)) {
            *exactLayout = EnterInLayout(state, code, firstKey);
        }
        return 0;
    }
    StartNewTable(coder, state);
    *exactLayout = 0;
    return 1;
}

// The step of the plain 8-bit walk after its lookup found entry, 0 at a miss: the slot's entry,
// *stored, is the entry found or code, the next string's tag, *tag, the entry or the pixel's, and
// nextCode moves on by the miss. One compare of entry with 1 (below it only when it is 0) feeds
// both conditional moves and the add of its carry, which a compiler would make three tests of.
inline void StepPastLookup(uint32_t entry, uint32_t code, uint32_t pixel, uint32_t* stored,
                           uint32_t* tag, int32_t* nextCode) {
    uint32_t slotEntry = entry, next = entry;
    int32_t count = *nextCode;
    asm("cmp $1, %0\n\tcmovb %3, %0\n\tcmovb %4, %1\n\tadc $0, %2"
        : "+r"(slotEntry), "+r"(next), "+r"(count)
        : "r"(code), "r"(pixel)
        : "cc");
    *stored = slotEntry;
    *tag = next;
    *nextCode = count;
}

// The code below which a miss of the plain 8-bit walk is a common one: it neither grows the code
// width nor finds the table full.
inline int32_t CommonMissLimit(const Coder& coder) {
    return (coder.maxCode < CODE_LIMIT ? coder.maxCode : CODE_LIMIT - 1) + 1;
}

// The plain 8-bit walk's common misses enter their keys in a kept first layout late, in one go:
// the one string the layout loses is "0 0", the key 0, and only a lookup of it can tell whether
// the table still holds it. So the keys of codes from unentered on wait until such a lookup, a
// rare miss that does not find the table full (its own key comes after them) or a row of another
// walk, which enters every key at once, across the rows of this walk (EncoderState.unenteredCode);
// the keys of a generation that ends first are never entered. Enters them in code order, up to
// nextCode; 1 when one took the slot of the key 0 and "0 0" was taken out of the tables.
// Nothing waits while no layout is kept.
__attribute__((noinline)) int EnterWaitingKeys(int32_t unentered, int32_t nextCode,
                                               EncoderState* state) {
    int removed = 0;
    if (state->exactLayout) {
        for (int32_t code = unentered; code < nextCode; code++) {
            removed |= EnterInKeptLayout(state, (int32_t)state->codeKeys[code]);
        }
    }
    return removed;
}

// Writes the codes of the common misses from code first on, in the order they were entered: each
// wrote its prefix's code, which its key holds. All have the width in force, which only a rare
// miss changes, so that four of them (48 bits at most) go to the bit buffer at once.
inline void PutEnteredCodes(int32_t first, Coder* coder) {
    const uint32_t* keys = coder->codeKeys;
    int32_t width = coder->codeSize;
    int32_t code = first;
    for (; code + 4 <= coder->nextCode; code += 4) {
        uint64_t four = (uint64_t)(keys[code] & 0xFFF) |
                        (uint64_t)(keys[code + 1] & 0xFFF) << width |
                        (uint64_t)(keys[code + 2] & 0xFFF) << 2 * width |
                        (uint64_t)(keys[code + 3] & 0xFFF) << 3 * width;
        PutBitsOfWidth(four, 4 * width, coder);
    }
    for (; code < coder->nextCode; code++) PutBits((int32_t)(keys[code] & 0xFFF), coder);
}

// A miss of the plain 8-bit walk that is not a common one: the codes waiting from unwritten on
// are packed and, unless the table is full and a new one starts, the keys waiting from unentered
// on entered in the first layout first, then CodeMiss. A call of its own, so that the walk's loop
// keeps none of the packer's fields in registers.
__attribute__((noinline)) void TakeRareMiss(uint32_t tag, uint32_t pixel, uint32_t slot,
                                            int32_t unwritten, int32_t unentered, Coder* coder,
                                            int* exactLayout, EncoderState* state) {
    PutEnteredCodes(unwritten, coder);
    if (coder->nextCode < CODE_LIMIT && EnterWaitingKeys(unentered, coder->nextCode, state)) {
        // The removal of "0 0" moves back the strings whose probes passed its slot, and so may
        // have moved the empty slot where this key's probe ends.
        uint32_t key = pixel << 12 | CodeOf(tag);
        slot = HomeSlot(state->spread, tag, pixel);
        ProbeOn(state->strings, state->codeKeys, state->stringMask, key, &slot,
                state->strings[slot]);
    }
    if (CodeMiss<8>(tag, pixel, slot, coder, exactLayout, state)) {
        // Every jump learnt so far is of the old table.
        state->generation++;
    }
}

// How many pixels ahead of its lookups the plain 8-bit walk asks for the slot of the string that
// a miss would start.
const uint32_t ROOT_AHEAD_PIXELS = 4;

// Codes pixels[x] to pixels[width - 1] of an 8-bit row onto the string whose link is *link, one
// pixel a lookup, and leaves there the link of the string that is left. In photos a string ends
// every two or three pixels, too often and too irregularly for a branch on it to be foreseen, so
// a lookup's hit and a common miss take the same instructions: a miss enters its string in the
// slot where the probe ended and its key under the next code, a hit stores back the entry it
// found and a key that the next miss overwrites, and the next string is the hit's or the pixel
// alone by a select. The codes the misses write wait in their keys and are packed in one go,
// before a rare miss (which takes CodeMiss) and at the row's end, out of the chain of lookups;
// in a generation whose first layout is kept, their keys wait for it as well (EnterWaitingKeys).
// SLOTS is the table's size, one of the large images' (only those take this walk).
template <uint32_t SLOTS>
__attribute__((noinline)) void CodeHashedRowPlain(const uint8_t* pixels, uint32_t x, uint32_t width,
                                                  uint32_t* link, EncoderState* state) {
    Coder coder = LoadCoder(state);
    uint16_t* strings = coder.strings;
    const uint32_t mask = SLOTS - 1;
    const uint32_t* spread = SpreadOf(SLOTS);
    uint32_t* codeKeys = coder.codeKeys;
    int exactLayout = state->exactLayout;
    int32_t commonLimit = CommonMissLimit(coder);
    int32_t nextCode = coder.nextCode;
    int32_t unwritten = nextCode;              // the first code whose prefix's code waits
    int32_t unentered = state->unenteredCode;  // the first code whose key waits for the layout
    uint32_t tag = *link;
    // The step of the pixel at at. A miss starts the string of the pixel alone, whose lookup with
    // the pixel after it the pixels alone decide: with ahead, the slot of that lookup
    // ROOT_AHEAD_PIXELS on is asked for, so that the lookups after a miss seldom wait on the
    // second-level cache. Its pixels must lie in the row.
    auto step = [&](const uint8_t* at, bool ahead) __attribute__((always_inline)) {
        if (ahead) {
            const uint8_t* later = at + ROOT_AHEAD_PIXELS;
            __builtin_prefetch(HomesOf(strings, spread, later[0]) + TagOf(later[-1]));
        }
        uint32_t pixel = *at;
        uint32_t prefixCode = CodeOf(tag);
        uint32_t key = pixel << 12 | prefixCode;
        // The tag indexes the pixel's home slots, with no step between the select that made it
        // and the load: the compiler is not to add it to the slot first.
        const uint16_t* homes = HomesOf(strings, spread, pixel);
        asm("" : "+r"(homes));
        uint32_t entry = homes[tag];
        uint32_t slot = HomeSlot(spread, tag, pixel);
        // One branch, taken only when another string has the home slot: the compiler is not to
        // split it into a test of the empty slot and one of the key, which photos cannot foresee.
        // An empty slot's compare is made 0 by a conditional move, which tells the branch sooner
        // than a multiply of the two would.
        uint32_t taken = SelectIfZero(entry, 0, codeKeys[CodeOf(entry)] ^ key);
        if (taken) entry = ProbeOn(strings, codeKeys, mask, key, &slot, entry);
        // entry is now the string's, or 0 at the slot where it goes; nor is the compiler to know
        // which, lest it split the step below into a hit's and a miss's again.
        asm("" : "+r"(entry));
        // Rare when the first slot is 0 or nextCode has reached the limit: either makes its
        // term below 0, and one sign holds both. The key 0's first slot is 0, so that its lookup
        // takes this branch too, and the loop tests nothing else.
        int32_t common = (FirstSlot(pixel, (int32_t)prefixCode) - 1) | (commonLimit - 1 - nextCode);
        if (__builtin_expect(common < 0, 0)) {
            // A lookup of "0 0" finds what the layout left of it: when the waiting keys take it
            // out, the lookup is made again.
            if (key == 0 && unentered < nextCode) {
                if (EnterWaitingKeys(unentered, nextCode, state)) {
                    slot = HomeSlot(spread, tag, pixel);
                    entry = ProbeOn(strings, codeKeys, mask, key, &slot, strings[slot]);
                }
                unentered = nextCode;
            }
            if (entry == 0) {
                coder.nextCode = nextCode;
                TakeRareMiss(tag, pixel, slot, unwritten, unentered, &coder, &exactLayout, state);
                nextCode = coder.nextCode;
                commonLimit = CommonMissLimit(coder);
                unwritten = nextCode;
                unentered = nextCode;
                tag = TagOf(pixel);
                return;
            }
        }
        // On a hit in a full table code is CODE_LIMIT, the key's slot past the last code's.
        uint32_t code = (uint32_t)nextCode;
        uint32_t stored;
        codeKeys[code] = key;
        StepPastLookup(entry, TagOf(code), TagOf(pixel), &stored, &tag, &nextCode);
        strings[slot] = (uint16_t)stored;
    };
    // The pixels whose lookup ahead lies in the row, then the last few.
    const uint8_t* at = pixels + x;
    const uint8_t* aheadEnd = pixels + (width > ROOT_AHEAD_PIXELS ? width - ROOT_AHEAD_PIXELS : 0);
    for (; at < aheadEnd; at++) step(at, true);
    for (; at < pixels + width; at++) step(at, false);
    coder.nextCode = nextCode;
    PutEnteredCodes(unwritten, &coder);
    state->unenteredCode = unentered;
    *link = tag;
    StoreCoder(coder, state);
}

// The same with a branch on each lookup's hit, for the rows whose hits and misses a branch
// foresees: where strings run long, as in graphics, or stay one or two pixels short, as early in
// a generation; every miss takes CodeMiss. With jumps of SPAN pixels (JUMP_PIXELS or
// WIDE_JUMP_PIXELS; 0 for none), the walk goes past the pixels that agree with the current
// string's jump at once; as it goes each JUMP_PIXELS pixels up to SPAN from a string, one pixel at
// a time or first in part through its jump, the pixels and the strings found on the way become
// that string's jump, a wide one in two halves. With ENDS as well, a string that ends fewer than
// SPAN pixels from there leaves a jump of those pixels, the last of them the one that missed.
// With RUNS as well, a string that starts a run of its colour goes past the pixels of the longest
// run string it reaches at once (ByteRunLength).
// Each walk is a function of its own: inlined side by side into the caller, the walk of photos
// lost a few per cent to the registers they shared. Each starts on a cache line, so that where the
// linker puts it does not move its loop against the lines: the narrow walk, the same code as
// before the wide jumps but elsewhere in the file, measured 2% slower under Wine without.
template <uint32_t SPAN, uint32_t SLOTS, bool ENDS = false, bool RUNS = false>
__attribute__((noinline, aligned(64))) void CodeHashedRowWith(const uint8_t* pixels, uint32_t x,
                                                              uint32_t width, uint32_t* link,
                                                              EncoderState* state) {
    constexpr bool JUMPS = SPAN != 0;
    using Jump = JumpOf<SPAN>;
    Coder coder = LoadCoder(state);
    uint16_t* strings = coder.strings;
    const uint32_t* codeKeys = coder.codeKeys;
    // The table's size a constant, as the thumbnails' loop measured faster.
    const uint32_t mask = SLOTS - 1;
    const uint32_t* spread = SpreadOf(SLOTS);
    Jump* jumps = (Jump*)state->jumps;
    int exactLayout = state->exactLayout;
    uint32_t tag = *link;
    // The jump being learnt: that of the string fromTag, whose pixels start at fromX; path holds
    // the tags of the walked strings found since.
    uint32_t fromTag = tag, fromX = x, walked = 0;
    uint16_t path[JUMPS ? SPAN : 1];
    uint32_t generation = state->generation;
    for (; x < width; x++) {
        // A jump is learnt only from a string where a count of walked pixels starts (after a
        // miss, a jump taken whole or a jump learnt whole), so only such a string's is looked at:
        // one reached part way through a count (walked > 0) had a jump of this generation in
        // fewer than 1 in 150 of its lookups in the graphics measured.
        if (JUMPS && walked == 0 && x + SPAN <= width) {
            const Jump& jump = jumps[tag];
            uint32_t same = PixelsAgreeing<SPAN>(pixels + x, jump.pixels);
            same = MinOf(same, jump.generation == generation ? jump.count : 0);
            if (same == SPAN) {
                tag = jump.tags[SPAN - 1];
                x += SPAN - 1;  // and past the last of them as the loop goes on
                fromTag = tag;
                fromX = x + 1;
                walked = 0;
                continue;
            }
            if (same != 0) {
                // The pixel after the agreeing ones is still in the row, and looked up below.
                fromTag = tag;
                fromX = x;
                tag = jump.tags[same - 1];
                x += same;
                memcpy(path, jump.tags, sizeof path);
                walked = same;
            }
        }
        uint32_t pixel = pixels[x];
        uint32_t key = pixel << 12 | CodeOf(tag);
        uint32_t slot = HomeSlot(spread, tag, pixel);
        uint32_t entry = strings[slot];
        if (entry != 0 && !EntryHasKey(codeKeys, entry, key)) {
            entry = ProbeOn(strings, codeKeys, mask, key, &slot, entry);
        }
        if (entry != 0) {
            tag = entry;
            if (JUMPS) {
                path[walked++] = (uint16_t)tag;
                // (A half ends at JUMP_PIXELS or at SPAN: in the narrow walk one compare, as the
                // test of a whole jump was before the wide jumps, where walked's low bits took a
                // test and a jump more on every hit.)
                if (walked == JUMP_PIXELS || walked == SPAN) {
                    // Each JUMP_PIXELS as the count passes them, a wide jump in two halves: its
                    // first half holds where a string ends before the second, and a walk that
                    // took a jump in part learns only the half it walked.
                    uint32_t half = walked - JUMP_PIXELS;
                    Jump& learnt = jumps[fromTag];
                    memcpy(learnt.pixels + half, pixels + fromX + half, JUMP_PIXELS);
                    memcpy(learnt.tags + half, path + half, JUMP_PIXELS * sizeof path[0]);
                    learnt.generation = generation;
                    learnt.count = walked;
                    if (walked == SPAN) {
                        fromTag = tag;
                        fromX = x + 1;
                        walked = 0;
                    }
                }
            }
            continue;
        }
        if (ENDS) {
            // The string ends here: the pixels walked from fromTag and the string about to be
            // entered become fromTag's jump, so that a walk that meets them again goes past them
            // and on to the miss at once. A longer jump of this generation is kept, and so is
            // every jump when the row's end is too near to read the pixels: those go to the spare
            // jump, which nothing takes, without a branch, as whether a string ends where it did
            // before is seldom foreseen. Learnt before the miss, which may take "0 0" and root
            // 0's jump away; in a table that is full the jump is of the old generation.
            const Jump& held = jumps[fromTag];
            uint32_t keep = (uint32_t)(held.generation == generation && held.count > walked + 1) |
                            (uint32_t)(fromX + SPAN > width);
            Jump& learnt = jumps[SelectIfZero(keep, fromTag, SPARE_JUMP)];
            memcpy(&learnt.pixels, pixels + MinOf(fromX, width - SPAN), SPAN);
            memcpy(learnt.tags, path, sizeof learnt.tags);
            learnt.tags[walked] = (uint16_t)TagOf((uint32_t)coder.nextCode);
            learnt.generation = generation;
            learnt.count = walked + 1;
        }
        // The pixel taken back from the key: only the key and the tag then stay live through the
        // probe, as the row loop's registers need.
        if (CodeMiss<8>(tag, key >> 12, slot, &coder, &exactLayout, state)) {
            // Every jump learnt so far is of the old table.
            generation = ++state->generation;
        }
        // The walk with the runs takes the pixel again from the key, which stays in a register
        // through the miss: read from the row instead it lengthened the chain of lookups, and kept
        // live it cost them a register. The other walks keep the pixel, which measured faster
        // under Wine on the thumbnails and the small graphics.
        uint32_t restart = RUNS ? key >> 12 : pixel;
        tag = TagOf(restart);
        if (RUNS && x + 1 < width && pixels[x + 1] == restart) {
            // A string that starts a run of its colour is the longest run string the run reaches.
            uint32_t length =
                ByteRunLength<SLOTS>(coder.runs, pixels, width, x, restart, strings, codeKeys);
            tag = ByteRunRowOf(coder.runs, restart)[length];
            x += length - 1;
        }
        fromTag = tag;
        fromX = x + 1;
        walked = 0;
    }
    *link = tag;
    StoreCoder(coder, state);
}

// Rows that make fewer data bytes than this many pixels' worth, strings of about 6 pixels or
// longer, take the jumps in the row after them; shorter strings, as photos make, seldom repeat
// JUMP_PIXELS pixels, and the walk looks them up alone.
const uint32_t JUMP_ROW_PIXELS_PER_BYTE = 4;
// Rows that make fewer data bytes than this many pixels' worth, strings of about 30 pixels or
// longer, also learn a jump where each string ends, in the row after them: where strings run
// that long the jumps of their ends are taken often enough to pay for learning one every miss,
// which rows of shorter strings measured slower for.
const uint32_t ENDS_ROW_PIXELS_PER_BYTE = 20;
// Rows that make fewer data bytes than this many pixels' worth, strings of about 12 pixels or
// longer, also take the runs in the row after them, in images of RUNS_MIN_PIXELS or more: a
// string that starts a run of its colour goes to the longest run string it reaches at once.
const uint32_t RUNS_ROW_PIXELS_PER_BYTE = 8;
// The corpus graphics of 0.2 to 1.4 Mpix measured 2 to 9% slower with the runs, the benchmark's
// 12 Mpix ones 10 to 15% faster. The runs are taken by the walk with wide jumps alone.
const uint64_t RUNS_MIN_PIXELS = 4 << 20;
static_assert(RUNS_MIN_PIXELS >= WIDE_JUMP_MIN_PIXELS, "the runs come with wide jumps");

// Rows whose strings were between these many tenths of pixels long on average, as in photos,
// take the plain walk, whose lookups take no branch on their hit; the others take the walk with
// one. Strings of 5 to 6.5 pixels, as in some graphics of many colours, measured faster on the
// plain walk once the large tables had fewer collisions.
const uint64_t PLAIN_ROW_MIN_TENTHS_PER_CODE = 13;
const uint64_t PLAIN_ROW_MAX_TENTHS_PER_CODE = 65;
// Images of fewer pixels than this take the walk with the branch on every row: thumbnails of a
// generation or two measured up to a quarter slower on the plain walk, photos of 1 Mpix and more
// a fifth faster.
const uint64_t PLAIN_MIN_PIXELS = 65536;

// Images of fewer pixels than this walk without the jumps: 128 KiB of zeros cost more than the
// jumps save there, above all where every free block goes back to the system (as under Wine).
const uint64_t JUMP_MIN_PIXELS = 65536;

// Whether the jumps can be had: their block is taken with the first row that asks for them, so
// that the pictures whose strings stay short, photos and small images, never pay for it. They
// only make the walk faster: a block that cannot be had leaves the plain walk, which writes the
// same bytes.
int JumpsFor(EncoderState* state) {
    if (!state->jumpsAskedFor) {
        state->jumpsAskedFor = 1;
        if ((uint64_t)state->width * state->height >= JUMP_MIN_PIXELS) {
            size_t size =
                WideJumps(state) ? sizeof(WideStringJump) : sizeof(StringJump<JUMP_PIXELS>);
            TakeBuffer(JUMP_SLOTS * size, &state->jumpsBlock, &state->jumps);
        }
        // The runs come with the jumps, for the same rows, in the images large enough for them;
        // a block that cannot be had leaves the walk without them, which writes the same bytes.
        if (state->jumps && (uint64_t)state->width * state->height >= RUNS_MIN_PIXELS &&
            TakeBuffer((256 + 256 * BYTE_RUN_SLOTS) * sizeof(uint16_t), &state->runsBlock,
                       &state->runs)) {
            for (uint32_t colour = 0; colour < 256; colour++) {
                ByteRunRowOf(state->runs, colour)[1] = (uint16_t)TagOf(colour);
            }
            ClearRuns(state);
        }
    }
    return state->jumps != nullptr;
}

// The walks of an 8-bit row of a large image with a table of SLOTS.
template <uint32_t SLOTS>
void CodeLargeRow(const uint8_t* pixels, uint32_t x, uint32_t width, uint32_t* link,
                  EncoderState* state) {
    int wide = WideJumps(state);
    // (A row narrower than a jump never takes one, nor has the pixels to learn one from.)
    int jumps =
        state->jumpRow && width >= (wide ? WIDE_JUMP_PIXELS : JUMP_PIXELS) && JumpsFor(state);
    if (!jumps && state->plainRow) {
        CodeHashedRowPlain<SLOTS>(pixels, x, width, link, state);
        return;
    }
    // The other walks enter every key in CodeMiss as they go, after the keys the plain walk
    // left waiting; after them none waits.
    EnterWaitingKeys(state->unenteredCode, state->nextCode, state);
    if (!jumps) {
        CodeHashedRowWith<0, SLOTS>(pixels, x, width, link, state);
    } else if (!wide && state->endsRow) {
        CodeHashedRowWith<JUMP_PIXELS, SLOTS, true>(pixels, x, width, link, state);
    } else if (!wide) {
        CodeHashedRowWith<JUMP_PIXELS, SLOTS>(pixels, x, width, link, state);
    } else if constexpr (SLOTS >= STRING_SLOTS) {
        // The wide jumps' and the runs' images have one of the wide tables.
        if (state->endsRow && state->runsRow) {
            CodeHashedRowWith<WIDE_JUMP_PIXELS, SLOTS, true, true>(pixels, x, width, link, state);
        } else if (state->endsRow) {
            CodeHashedRowWith<WIDE_JUMP_PIXELS, SLOTS, true>(pixels, x, width, link, state);
        } else if (state->runsRow) {
            CodeHashedRowWith<WIDE_JUMP_PIXELS, SLOTS, false, true>(pixels, x, width, link, state);
        } else {
            CodeHashedRowWith<WIDE_JUMP_PIXELS, SLOTS>(pixels, x, width, link, state);
        }
    }
    state->unenteredCode = state->nextCode;
}

// An 8-bit row, walked with or without the jumps as the row before it chose. The jumps and the
// plain walk are for large images, which have one of the large tables.
void CodeHashedRow(const uint8_t* pixels, uint32_t x, uint32_t width, uint32_t* link,
                   EncoderState* state) {
    uint32_t bytesBefore = state->dataCount;
    if (state->stringMask == PHOTO_STRING_SLOTS - 1) {
        CodeLargeRow<PHOTO_STRING_SLOTS>(pixels, x, width, link, state);
    } else if (state->stringMask == STRING_SLOTS - 1) {
        CodeLargeRow<STRING_SLOTS>(pixels, x, width, link, state);
    } else if (state->stringMask == MEDIUM_STRING_SLOTS - 1) {
        CodeLargeRow<MEDIUM_STRING_SLOTS>(pixels, x, width, link, state);
    } else {
        EnterWaitingKeys(state->unenteredCode, state->nextCode, state);
        CodeHashedRowWith<0, SMALL_STRING_SLOTS>(pixels, x, width, link, state);
        state->unenteredCode = state->nextCode;
    }
    // Bits per pixel of the row, against the code width: 8 * bytes / codeSize codes in all.
    uint32_t rowBytes = state->dataCount - bytesBefore;
    uint64_t pixelBits = (uint64_t)(width - x) * (uint32_t)state->codeSize;
    uint64_t codeBits = (uint64_t)rowBytes * 8;
    state->jumpRow = rowBytes * JUMP_ROW_PIXELS_PER_BYTE < width - x;
    state->endsRow = rowBytes * ENDS_ROW_PIXELS_PER_BYTE < width - x;
    state->runsRow = state->runs != nullptr && rowBytes * RUNS_ROW_PIXELS_PER_BYTE < width - x;
    state->plainRow = (uint64_t)state->width * state->height >= PLAIN_MIN_PIXELS &&
                      pixelBits * 10 >= codeBits * PLAIN_ROW_MIN_TENTHS_PER_CODE &&
                      pixelBits * 10 < codeBits * PLAIN_ROW_MAX_TENTHS_PER_CODE;
}

// The same for a 4-bit row, whose strings' children are found directly: children holds a column
// of CODE_SLOTS entries per pixel, each the child's link or 0 when there is none.
void CodeNibbleRow(const uint8_t* pixels, uint32_t x, uint32_t width, uint32_t* link,
                   EncoderState* state) {
    Coder coder = LoadCoder(state);
    const uint16_t* children = coder.children;
    const uint16_t* runs = coder.runs;
    int exactLayout = state->exactLayout;
    uint32_t prefix = *link;
    for (; x < width; x++) {
        uint32_t pixel = pixels[x];
        uint32_t child = children[ChildOf(prefix, pixel)];
        if (child != 0) {
            prefix = child;
            continue;
        }
        CodeMiss<4>(prefix, pixel, 0, &coder, &exactLayout, state);
        prefix = LinkOf(pixel, 4);
        // A string that starts a run of its colour is the longest run string the run reaches,
        // found at once instead of a lookup a pixel.
        if (runs && x + 1 < width && pixels[x + 1] == pixel) {
            const uint16_t* run = runs + pixel;
            if (run[0] > 1) {
                uint32_t length = 2 + RunOf(pixels + x + 2, width - x - 2, run[0] - 2u, pixel);
                prefix = run[length * RUN_COLOURS];
                x += length - 1;
            }
        }
    }
    *link = prefix;
    StoreCoder(coder, state);
}

// The same for a 1-bit row, two pixels a step: grandchildren holds a column of CODE_SLOTS entries
// per pair of pixels a and b (GrandchildOf), each the link of the string extended by a and b, 0
// when there is none.
// Strings of 1-bit images run long, and a step that finds its grandchild takes one load for two
// pixels; one that does not tells that the child, if there is one, ends the string.
void CodeBitRow(const uint8_t* pixels, uint32_t x, uint32_t width, uint32_t* link,
                EncoderState* state) {
    Coder coder = LoadCoder(state);
    const uint16_t* children = coder.children;
    const uint16_t* grandchildren = coder.grandchildren;
    int exactLayout = state->exactLayout;
    uint32_t prefix = *link;
    while (x < width) {
        uint32_t pixel = pixels[x];
        if (x + 1 < width) {
            uint32_t grandchild = grandchildren[GrandchildOf(prefix, pixel, pixels[x + 1])];
            if (grandchild != 0) {
                prefix = grandchild;
                x += 2;
                continue;
            }
        }
        uint32_t child = children[ChildOf(prefix, pixel)];
        if (child != 0) {
            // The string ends one pixel on (if the row does not end first).
            prefix = child;
            if (++x == width) break;
            pixel = pixels[x];
        }
        CodeMiss<1>(prefix, pixel, 0, &coder, &exactLayout, state);
        prefix = LinkOf(pixel, 1);
        x += 1;
    }
    *link = prefix;
    StoreCoder(coder, state);
}

// Writes the full sub-blocks waiting in data, and with all the last, shorter one too, each as
// its count byte and its bytes; what is left moves to the front.
void WriteSubBlocks(EncoderState* state, int all) {
    uint32_t done = 0;
    while (state->dataCount - done >= SUB_BLOCK_BYTES || (all && state->dataCount > done)) {
        uint32_t left = state->dataCount - done;
        uint8_t count = (uint8_t)(left < SUB_BLOCK_BYTES ? left : SUB_BLOCK_BYTES);
        WriteOrFail(state->output, &count, 1);
        WriteOrFail(state->output, state->data + done, count);
        done += count;
    }
    state->dataCount -= done;
    memmove(state->data, state->data + done, state->dataCount);
}

// Takes the runs of a 4-bit table, as long as the image's rows: a run lookup stops at the row's
// end, so that a longer run string is never looked up in them; a walk that goes on past it finds
// the same string through the children, one pixel at a time.
int TakeRuns(EncoderState* state) {
    state->runLimit = state->width < 1 ? 1 : MinOf(state->width, RUN_SLOTS - 1);
    return TakeBuffer((state->runLimit + 1) * RUN_COLOURS * sizeof(uint16_t), &state->runsBlock,
                      &state->runs);
}

// Bytes rounded up to whole cache lines.
inline size_t WholeLines(size_t bytes) { return (bytes + 63) & ~(size_t)63; }

// Takes the buffers that are not string tables in one block, one after another, so that a save
// takes one block for them where it took four: the keys to rebuild the first layout, the layout
// itself, for 1 and 4 bits the row buffer, and last the data buffer, which ends where the block
// does. Each starts on a cache line of its own, as from a block of its own.
int TakeWorkBlock(int unpacksRows, EncoderState* state) {
    size_t codeKeyBytes = WholeLines(CODE_KEY_SLOTS * sizeof(uint32_t));
    size_t slotBytes = WholeLines(HASH_SLOTS);
    size_t rowBytes = unpacksRows ? WholeLines(RowPixelBytesFor(state->width)) : 0;
    if (!TakeBuffer(codeKeyBytes + slotBytes + rowBytes + DataBytesFor(state->width),
                    &state->workBlock, &state->codeKeys)) {
        return 0;
    }
    uint8_t* bytes = (uint8_t*)state->codeKeys;
    state->slotsHeld = bytes + codeKeyBytes;
    state->rowPixels = unpacksRows ? bytes + codeKeyBytes + slotBytes : nullptr;
    state->data = bytes + codeKeyBytes + slotBytes + rowBytes;
    return 1;
}

// Images of this many pixels or more take one of the large 8-bit tables, smaller ones that of
// SMALL_STRING_SLOTS; below WIDE_TABLE_MIN_PIXELS that of MEDIUM_STRING_SLOTS, from there that of
// STRING_SLOTS or PHOTO_STRING_SLOTS. The wide tables' 128 and 256 KiB are mapped afresh by each
// save under Windows, where they made images below a megapixel up to 6% slower; natively the
// same or up to a tenth faster.
const uint64_t LARGE_TABLE_MIN_PIXELS = 65536;
const uint64_t WIDE_TABLE_MIN_PIXELS = 1000000;
static_assert(WIDE_JUMP_MIN_PIXELS >= WIDE_TABLE_MIN_PIXELS, "the wide jumps' images' tables");

// Rows a large image's pixels are sampled in, evenly spread from the top, to choose its table.
const uint32_t SAMPLED_ROWS = 16;
// An image in whose sampled rows fewer than this many tenths of the pixels after the first repeat
// the pixel before them looks like a photo: the photos measured 2 to 5.5 tenths, the graphics
// 8 to 10.
const uint64_t PHOTO_MAX_TENTHS_REPEATED = 7;

// Whether a large image looks like a photo, whose strings end every few pixels, so often that
// the collisions of the larger table's fewer slots cost more than its zeros; the graphics measured
// faster with the smaller table. Only the walks' speed depends on the choice.
int LooksLikeAPhoto(const EncoderState* state) {
    uint64_t repeated = 0, compared = 0;
    uint32_t rows = MinOf(state->height, SAMPLED_ROWS);
    for (uint32_t sample = 0; sample < rows; sample++) {
        uint32_t y = (uint32_t)((uint64_t)sample * state->height / rows);
        const uint8_t* row = state->topRow + (ptrdiff_t)y * state->rowStep;
        uint32_t x = 1;
        for (; x + 16 <= state->width; x += 16) {
            __m128i same = _mm_cmpeq_epi8(LoadBytes16(row + x), LoadBytes16(row + x - 1));
            repeated += (uint32_t)__builtin_popcount((uint32_t)_mm_movemask_epi8(same));
        }
        for (; x < state->width; x++) repeated += row[x] == row[x - 1];
        compared += state->width - 1u;
    }
    return repeated * 10 < compared * PHOTO_MAX_TENTHS_REPEATED;
}

// Takes the buffers for a DIB of depth bits: the string tables of the depth (for 8 bits the
// hashed strings; for 4 the children and the runs; for 1 the children and grandchildren), then
// the work block. 0 when one cannot be had.
int TakeEncoderBuffers(uint16_t depth, EncoderState* state) {
    if (depth == 8) {
        // The larger tables for the larger images: their fewer collisions are worth their zeros
        // there, not in a thumbnail. The jumps come later, with the first row that takes them
        // (JumpsFor).
        uint64_t pixels = (uint64_t)state->width * state->height;
        uint32_t slots = pixels < LARGE_TABLE_MIN_PIXELS  ? SMALL_STRING_SLOTS
                         : pixels < WIDE_TABLE_MIN_PIXELS ? MEDIUM_STRING_SLOTS
                         : LooksLikeAPhoto(state)         ? PHOTO_STRING_SLOTS
                                                          : STRING_SLOTS;
        state->stringMask = slots - 1;
        state->spread = SpreadOf(slots);
        if (!TakeBuffer(slots * sizeof(uint16_t), &state->stringsBlock, &state->strings)) {
            return 0;
        }
    } else if (!TakeBuffer(((size_t)CODE_SLOTS << depth) * sizeof(uint16_t), &state->childrenBlock,
                           &state->children) ||
               (depth == 4 && !TakeRuns(state)) ||
               (depth == 1 && !TakeBuffer(CODE_SLOTS * 4 * sizeof(uint16_t),
                                          &state->grandchildrenBlock, &state->grandchildren))) {
        return 0;
    }
    return TakeWorkBlock(depth != 8, state);
}
}  // namespace

int AllocEncoderBuffers(EncoderState* state) {
    if (TakeEncoderBuffers(state->header->biBitCount, state)) return 1;
    FreeEncoderBuffers(state);
    return 0;
}

void FreeEncoderBuffers(EncoderState* state) {
    ReleaseBuffer(&state->stringsBlock, &state->strings);
    ReleaseBuffer(&state->jumpsBlock, &state->jumps);
    ReleaseBuffer(&state->childrenBlock, &state->children);
    ReleaseBuffer(&state->grandchildrenBlock, &state->grandchildren);
    ReleaseBuffer(&state->runsBlock, &state->runs);
    ReleaseBuffer(&state->workBlock, &state->codeKeys);
    state->slotsHeld = nullptr;
    state->rowPixels = nullptr;
    state->data = nullptr;
}

int CompressImageData(EncoderState* state) {
    state->codeSize = state->initCodeSize;
    state->interlacePass = 0;
    state->rowsDone = 0;
    state->maxCode = (1 << state->codeSize) - 1;
    state->clearCode = 1 << (state->initCodeSize - 1);
    state->dataCount = 0;
    state->endCode = state->clearCode + 1;
    state->nextCode = state->clearCode + 2;
    state->unenteredCode = state->nextCode;
    state->slotZeroTaken = 0;
    state->exactLayout = 0;
    state->generation = 1;
    int bitCount = state->header->biBitCount;
    void (*codeRow)(const uint8_t*, uint32_t, uint32_t, uint32_t*, EncoderState*) =
        bitCount == 8   ? CodeHashedRow
        : bitCount == 4 ? CodeNibbleRow
                        : CodeBitRow;

    // The string tables come zero-filled, that is empty; the runs hold their roots.
    if (state->runs) ClearRuns(state);
    Coder coder = LoadCoder(state);
    PutClearCode(&coder);
    StoreCoder(coder, state);
    // An image without pixels is the clear code and the end code: there is no row to read.
    if (state->remainingPixels > 0) {
        const uint8_t* pixels = NextRow(state->interlaced, state);
        uint32_t link = LinkOf(pixels[0], bitCount);
        uint32_t x = 1;  // the first pixel is the first prefix
        for (;;) {
            codeRow(pixels, x, state->width, &link, state);
            WriteSubBlocks(state, 0);
            if (state->remainingPixels == 0) break;
            // One report per completed row but the last, before the next row's first pixel.
            state->progressCount += 1;
            if (!PercentProgress(state->progressCount, state->progressTotal, 0, 100,
                                 state->progressContext)) {
                SetErrorStatus(STATUS_CANCELLED);
                return 0;
            }
            pixels = NextRow(state->interlaced, state);
            x = 0;
        }
        coder = LoadCoder(state);
        PutCode((int32_t)CodeOfLink(link, bitCount), &coder);
    } else {
        coder = LoadCoder(state);
    }
    PutCode(state->endCode, &coder);
    // The last byte, its high bits 0, and the last sub-block.
    coder.out += coder.bitCount > 0;
    coder.bitBuffer = 0;
    coder.bitCount = 0;
    StoreCoder(coder, state);
    WriteSubBlocks(state, 1);
    return 1;
}
