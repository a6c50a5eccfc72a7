// The LZW decoder of the GIF reader: pulls variable-width codes out of an image's data sub-blocks,
// writes each code's string into the row from a string table whose entries know their length and
// last characters, and hands every completed row of colour indices to the row writer, reporting
// progress once per row. A short path takes the common codes; the full path keeps every rule.
#include "lzw_decoder.h"

#include <string.h>

#include "host_api.h"
#include "lzw_table.h"
#include "row_writer.h"

#define MAX_CODE_SIZE 12
// Tells the compiler which way the hot loop's tests usually go, so that it keeps the short path's
// values in registers and moves the rest out of the way.
#define USUALLY(condition) __builtin_expect(!!(condition), 1)
#define RARELY(condition) __builtin_expect(!!(condition), 0)
// Kept out of the hot loop, whose registers it would otherwise crowd.
#define OUT_OF_LINE __attribute__((noinline))
// A step that both the short and the full path take: inlined into each, whatever the compiler's
// weighing, so that sharing it costs the short path's loop no call and no spilled register.
#define PATH_STEP inline __attribute__((always_inline))
// oldCode while no code has been decoded since the last clear code (or the start of the data).
#define NO_OLD_CODE (-1)

static const uint16_t CODE_MASK[MAX_CODE_SIZE + 1] = {0x0,  0x1,  0x3,   0x7,   0xF,   0x1F, 0x3F,
                                                      0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};

// Takes the next sub-block, which the code reader then reads in place in the source block. 1 when
// it was taken (a terminator is an empty block); 0 with *code set to what the read returns
// instead: endCode once the measured chain is used up, -1 when the stream ends first.
static int LoadSubBlock(ReaderContext* context, int16_t* code) {
    if (context->consumed >= context->dataLimit) {
        *code = (int16_t)context->endCode;
        return 0;
    }
    uint8_t length;
    if (!FetchByte(context, &length)) {
        context->blockBytesLeft = -1;
        *code = -1;
        return 0;
    }
    // Behind a terminator this is at most end + 1, a padding byte: the byte taken there is stale
    // and never reaches a code.
    context->blockPtr = context->cursor;
    context->blockBytesLeft = length;
    // A fetch succeeds up to and including the padding byte at end, so that is what is left.
    ptrdiff_t available = context->end + 1 - context->cursor;
    ptrdiff_t taken = length <= available ? length : available;
    context->cursor += taken;
    context->consumed += taken;
    if (taken < length) {
        *code = -1;
        return 0;
    }
    return 1;
}

static inline void TakeBlockByte(ReaderContext* context) {
    context->curByte = *context->blockPtr++;
    context->blockBytesLeft--;
}

// The code reader proper, kept inline so that the decoding loop makes no call per code except
// for the rare sub-block load.
static inline int16_t ReadCode(ReaderContext* context) {
    int16_t code;
    if (context->bitsLeft == 0) {
        if (context->blockBytesLeft <= 0 && !LoadSubBlock(context, &code)) return code;
        TakeBlockByte(context);
        context->bitsLeft = 8;
    }
    // The byte taken right after the terminator is stale; it never reaches a code.
    if (context->blockBytesLeft < 0 || context->consumed >= context->dataLimit) {
        return (int16_t)context->endCode;
    }
    uint32_t value = (uint32_t)context->curByte >> (8 - context->bitsLeft);
    while (context->codeSize > context->bitsLeft) {
        // A chain that ends inside a code drops the bits gathered so far.
        if (context->blockBytesLeft <= 0 && !LoadSubBlock(context, &code)) return code;
        TakeBlockByte(context);
        value |= (uint32_t)context->curByte << context->bitsLeft;
        context->bitsLeft += 8;
    }
    context->bitsLeft -= context->codeSize;
    if (context->blockBytesLeft < 0 || context->consumed >= context->dataLimit) {
        return (int16_t)context->endCode;
    }
    return (int16_t)(value & CODE_MASK[context->codeSize]);
}

int16_t ReadNextCode(ReaderContext* context) { return ReadCode(context); }

// The code reader's fast form: up to 64 bits of the current sub-block not used yet, oldest
// lowest, and the sub-block's bytes not yet loaded. Near the sub-block's end the bits go back to
// the byte-at-a-time reader, which alone meets the end of the chain and sub-blocks out of the
// ordinary.
struct BitReader {
    uint64_t bits;        // bits above count may hold the next bytes of the sub-block
    uint32_t count;       // bits not used yet, 0 to 63
    const uint8_t* next;  // next byte of the sub-block not in bits
    int32_t left;         // bytes of the sub-block from next on
};

// Adds the next whole bytes of the sub-block to the bits, as many as fit, when it holds at least
// eight more. The bytes loaded past those taken land above count, where the next load puts the
// same bytes again.
static inline void TakeEightBytes(BitReader* in) {
    if (RARELY(in->left < 8)) return;
    uint64_t word;
    memcpy(&word, in->next, sizeof word);
    in->bits |= word << in->count;
    uint32_t taken = (63 - in->count) >> 3;
    in->next += taken;
    in->left -= (int32_t)taken;
    in->count += taken * 8;
}

// For a code that needs more bits than are left: takes the sub-block's last bytes and, when they
// do not suffice and the next sub-block is an ordinary one (eight bytes or more, all there, inside
// the measured chain), moves on to it exactly as the byte-at-a-time reader would, then fills the
// bits from it. 0 when that reader must decide, which it then does from where this left off: at
// the chain's end, a short or cut sub-block, or the terminator. The next sub-block's bytes fill
// the bits only once the last one is gone, and then by more than the code needs, so the bits
// still come from one sub-block once the code is taken.
static int CrossSubBlock(ReaderContext* context, BitReader* in, uint32_t codeSize) {
    while (in->left > 0 && in->count <= 56) {
        in->bits |= (uint64_t)*in->next++ << in->count;
        in->count += 8;
        in->left--;
    }
    if (in->count >= codeSize) return 1;
    if (in->left > 0 || context->consumed >= context->dataLimit || context->cursor > context->end) {
        return 0;
    }
    uint32_t length = *context->cursor;
    if (length < 8 || context->end - context->cursor < (ptrdiff_t)length ||
        context->consumed + 1 + length >= context->dataLimit) {
        return 0;
    }
    in->next = context->cursor + 1;
    in->left = (int32_t)length;
    context->cursor += 1 + length;
    context->consumed += 1 + length;
    TakeEightBytes(in);
    return 1;
}

// Hands the bits back to the byte-at-a-time reader (whole bytes return to the sub-block, the
// rest is what is left of curByte), reads one code that way, and takes back what it left.
OUT_OF_LINE static int16_t ReadCodeByBytes(ReaderContext* context, BitReader* in) {
    uint32_t whole = in->count >> 3;
    context->blockPtr = in->next - whole;
    context->blockBytesLeft = (int16_t)(in->left + (int32_t)whole);
    context->bitsLeft = (int16_t)(in->count & 7);
    if (context->bitsLeft) context->curByte = context->blockPtr[-1];
    int16_t code = ReadCode(context);
    // A code read whole leaves at most 7 bits of curByte; a chain that ends inside a code leaves
    // more, but then the code is the end code or -1 and nothing reads on.
    in->count = context->bitsLeft > 0 && context->bitsLeft < 8 ? (uint32_t)context->bitsLeft : 0;
    in->bits = in->count ? (uint64_t)(context->curByte >> (8 - in->count)) : 0;
    in->next = context->blockPtr;
    in->left = context->blockBytesLeft;
    return code;
}

// Sets dataLimit to the length of the sub-block chain at cursor, counting announced bytes that
// lie beyond the stream and the length byte that could not be read, and clears consumed. The
// cursor does not move: the measure walks the chain the way bounded fetches would.
static void MeasureChain(ReaderContext* context) {
    const uint8_t* p = context->cursor;
    int64_t limit = 0;
    for (;;) {
        limit++;
        if (p > context->end) break;
        uint8_t length = *p++;
        if (length == 0) break;
        limit += length;
        ptrdiff_t room = context->end + 1 - p;
        p += length <= room ? length : room;
    }
    context->dataLimit = limit;
    context->consumed = 0;
}

// Room behind the row for a string begun near its end, and for the bytes the tail stores write
// past the string.
#define ROW_SLACK (DECODE_MAX_STRING + 2 * DECODE_TAIL_BYTES)
// Room in front of the row for the pixels of the rows handed over that the previous string holds,
// so that the string that begins with it can still be copied from where it was written.
#define ROW_HISTORY 1024

// Where decoded pixels collect until a row is full. Local to one DecodeImageData call.
struct RowOutput {
    uint8_t* buffer;      // imageWidth + ROW_SLACK bytes, behind ROW_HISTORY bytes that hold
                          // the last pixels of the rows handed over
    uint32_t imageWidth;  // 0 discards every pixel
    int interlaced;
    int transparentIndex;
    int compose;
};

// The last character of entry code's string, as the prefix walk sees it. A root keeps in tail
// byte 7 what the entry held before the image made it a root, so that a later image with a
// smaller code size reads the same stale characters there that it always did.
static inline uint8_t SuffixOf(const uint8_t* table, uint32_t code) {
    uint32_t link = LinkOf(table, code);
    uint32_t at = (link & LINK_ROOT) ? DECODE_TAIL_BYTES - 1 : ((link & LINK_LENGTH_MASK) - 1) & 7;
    return table[code * DECODE_TAIL_BYTES + at];
}

// The length of oldCode's string as its link word has it; 0 while there is no previous code. Only
// bounds what HandOverRows keeps, so that links no one can trust do no harm.
static inline uint32_t LengthOf(const uint8_t* table, int32_t oldCode) {
    return oldCode == NO_OLD_CODE ? 0 : LinkOf(table, (uint32_t)oldCode) & LINK_LENGTH_MASK;
}

// Makes codes 0 to clearCode - 1 one-character strings for the image about to be decoded, and
// marks the clear and end codes.
static void MarkRoots(uint8_t* table, uint32_t clearCode) {
    for (uint32_t code = 0; code < clearCode + 2; code++) {
        uint8_t stale = SuffixOf(table, code);
        uint8_t* tail = table + code * DECODE_TAIL_BYTES;
        memset(tail, 0, DECODE_TAIL_BYTES);
        tail[0] = (uint8_t)code;
        tail[DECODE_TAIL_BYTES - 1] = stale;
        SetLink(table, code, 1 | LINK_ROOT | (code < clearCode ? 0 : LINK_SPECIAL));
    }
}

// Makes entry code the string of entry old followed by first. old must hold a string of this
// image's table. The tail goes in as one 8-byte store, so that a load of it right after (the
// next code is often this entry) is served from that store.
static PATH_STEP void AddEntry(uint8_t* table, uint32_t code, uint32_t old, uint8_t first) {
    uint32_t oldLink = LinkOf(table, old);
    uint32_t oldLength = oldLink & LINK_LENGTH_MASK;
    // The new character's place in the tail. When old's tail is full (a length that is a multiple
    // of 8) it starts a tail of its own at place 0, behind old itself; either way one shift and
    // one select, no branch the data could make hard to predict.
    uint32_t place = oldLength & 7;
    uint64_t tail = TailOf(table, old);
    tail = (tail & ~((uint64_t)0xFF << (place * 8))) | (uint64_t)first << (place * 8);
    uint32_t jump = place == 0 ? old : oldLink >> LINK_JUMP_SHIFT;
    SetTail(table, code, tail);
    SetLink(table, code, (oldLength + 1) | jump << LINK_JUMP_SHIFT);
    SetPrefix(table, code, old);
}

// Writes the string of an entry of this image's table, whose link word is link, at out and
// returns its length; *first gets its first character. Up to 15 bytes behind the string are
// overwritten as well.
static inline uint32_t WriteString(const uint8_t* table, uint32_t code, uint32_t link, uint8_t* out,
                                   uint8_t* first) {
    uint32_t length = link & LINK_LENGTH_MASK;
    uint8_t* at = out + ((length - 1) & ~7u);
    uint64_t chunk = TailOf(table, code);
    memcpy(at, &chunk, sizeof chunk);
    // The chunk before the tail is stored whatever the length, for a string of up to 8
    // characters into the room behind it, where nothing is read: strings of up to 16 characters,
    // most of them, then take no branch on their length.
    uint32_t cur = (link >> LINK_JUMP_SHIFT) & (DECODE_TABLE_ENTRIES - 1);
    uint64_t before = TailOf(table, cur);
    at -= DECODE_TAIL_BYTES;
    memcpy(length > DECODE_TAIL_BYTES ? at : out + DECODE_TAIL_BYTES, &before, sizeof before);
    chunk = length > DECODE_TAIL_BYTES ? before : chunk;
    while (RARELY(at > out)) {
        cur = LinkOf(table, cur) >> LINK_JUMP_SHIFT;
        at -= DECODE_TAIL_BYTES;
        chunk = TailOf(table, cur);
        memcpy(at, &chunk, sizeof chunk);
    }
    *first = (uint8_t)chunk;  // the chunk stored at out, little-endian
    return length;
}

// For a code of the entry about to be made: writes at at the previous string, the count pixels
// just before at, and last behind it, when they are all still in the row buffer or its history
// (HandOverRows keeps there what the previous string needs); then 1, else 0. Eight bytes a step;
// up to 7 bytes behind the string are overwritten as well.
static inline int CopyPreviousString(uint8_t* at, const uint8_t* buffer, uint32_t count,
                                     uint8_t last) {
    if (RARELY((uint32_t)(at - buffer) + ROW_HISTORY < count)) return 0;
    const uint8_t* from = at - count;
    for (uint32_t i = 0; i < count; i += 8) {
        uint64_t chunk;
        memcpy(&chunk, from + i, sizeof chunk);
        memcpy(at + i, &chunk, sizeof chunk);
    }
    at[count] = last;
    return 1;
}

// For a code at or past nextCode, the entry about to be made (so the table is not full): its
// string is taken to be the previous one followed by that string's own first character, which is
// the entry made now. Makes it and writes it at at; returns its length. The previous string was
// the last one written, right here: it is copied from there, with no walk through the table,
// unless it began too far back in the rows handed over.
static PATH_STEP uint32_t WriteKwKwK(uint8_t* table, uint32_t nextCode, uint32_t oldCode,
                                     uint8_t firstChar, uint8_t* at, const uint8_t* buffer) {
    AddEntry(table, nextCode, oldCode, firstChar);
    uint32_t link = LinkOf(table, nextCode);
    uint32_t before = (link & LINK_LENGTH_MASK) - 1;
    if (USUALLY(CopyPreviousString(at, buffer, before, firstChar))) return before + 1;
    uint8_t first;
    return WriteString(table, nextCode, link, at, &first);
}

// The width grows as soon as the table fills it, up to 12 bits: called with the entry to make
// next once an entry has been made.
static PATH_STEP void GrowCodeWidth(uint32_t nextCode, uint32_t* codeSize) {
    if (RARELY(nextCode == 1u << *codeSize && nextCode < DECODE_TABLE_ENTRIES)) ++*codeSize;
}

// Writes at out the string of code cur, followed by extraChar when extra is 1, by following
// prefix links one character at a time: the way for tables whose links may run to entries not
// made yet, or made for an earlier image, or round in a loop. Returns its length, or 0 when it
// would be longer than DECODE_MAX_STRING; *first gets its first character.
OUT_OF_LINE static uint32_t WriteStringByPrefixes(const uint8_t* table, uint32_t firstFree,
                                                  uint32_t cur, int extra, uint8_t extraChar,
                                                  uint8_t* out, uint8_t* first) {
    uint32_t length = (uint32_t)extra + 1;
    for (uint32_t code = cur; code >= firstFree; code = PrefixOf(table, code)) {
        if (length == DECODE_MAX_STRING) return 0;
        length++;
    }
    uint8_t* at = out + length;
    if (extra) *--at = extraChar;
    // The second walk takes the steps the first one counted and no more, so that it can neither
    // run on nor write in front of out whatever the links say.
    uint32_t code = cur;
    for (uint32_t steps = length - 1 - (uint32_t)extra; steps > 0; steps--) {
        *--at = SuffixOf(table, code);
        code = PrefixOf(table, code);
    }
    *--at = (uint8_t)code;
    *first = (uint8_t)code;
    return length;
}

// Hands over every row that filled pixels complete, possibly several, and moves what runs past
// the last of them to the buffer's start, with the part of the last string written (oldCode's,
// lastLength pixels) that lay in the rows handed over, as far as the history holds it: the next
// code may be the entry about to be made, whose string that one begins. Returns the pixels left
// in the row.
OUT_OF_LINE static uint32_t HandOverRows(uint32_t filled, uint32_t lastLength, const RowOutput* out,
                                         ReaderContext* context) {
    if (out->imageWidth == 0) return 0;
    uint32_t start = 0;
    do {
        WriteDecodedRow(out->buffer + start, (int)out->imageWidth, out->interlaced, context,
                        out->transparentIndex, out->compose);
        start += out->imageWidth;
        filled -= out->imageWidth;
    } while (filled >= out->imageWidth);
    uint32_t kept = lastLength > filled ? lastLength - filled : 0;
    if (kept > ROW_HISTORY) kept = ROW_HISTORY;
    memmove(out->buffer - kept, out->buffer + start - kept, kept + filled);
    return filled;
}

// What the short path reads and changes; DecodeCodes holds it, RunShortPath runs on a copy.
struct ShortPath {
    BitReader in;
    uint32_t codeSize;
    uint32_t nextCode;  // below this a code is taken by the short path
    int32_t oldCode;
    uint8_t firstChar;
    uint32_t filled;       // pixels in the row buffer
    uint32_t pendingCode;  // a code read by the full path for the short path to act on first, or
                           // NO_PENDING_CODE
};
#define NO_PENDING_CODE UINT32_MAX

// RunShortPath's answers besides a code.
#define SHORT_ROW_FULL (-10)    // the row buffer holds a whole row or more
#define SHORT_NEED_BYTES (-11)  // the next code must come from the byte-at-a-time reader

// Decodes codes while they are entries or roots below nextCode, or nextCode itself, with a
// previous code and sound links, stopping at the first one that is not (returned, read but not
// acted on), at a full row or where the sub-block runs short. A loop of its own without a call, so
// that all of its state can live in registers.
OUT_OF_LINE static int32_t RunShortPath(ShortPath* state, ReaderContext* context,
                                        uint8_t* tableBase, uint8_t* buffer, uint32_t width) {
    // The row is reached by a moving pointer, to keep the loop's values within the registers
    // there are.
    uint8_t* const table = tableBase;
    BitReader in = state->in;
    uint32_t codeSize = state->codeSize;
    uint32_t nextCode = state->nextCode;
    uint32_t oldCode = (uint32_t)state->oldCode;
    uint8_t firstChar = state->firstChar;
    uint8_t* at = buffer + state->filled;
    uint8_t* const rowEnd = buffer + width;
    uint32_t code = state->pendingCode;
    int32_t stop;
    for (;; code = NO_PENDING_CODE) {
        if (USUALLY(code == NO_PENDING_CODE)) {
            TakeEightBytes(&in);
            if (RARELY(in.count < codeSize) && !CrossSubBlock(context, &in, codeSize)) {
                stop = SHORT_NEED_BYTES;
                break;
            }
            code = (uint32_t)(in.bits & ((1u << codeSize) - 1));
            in.bits >>= codeSize;
            in.count -= codeSize;
        }
        uint8_t first;
        int added;  // whether this code makes an entry: always, until the table is full
        if (RARELY(code >= nextCode)) {
            if (code > nextCode) {
                stop = (int32_t)code;
                break;
            }
            // The code of the entry about to be made, common in long runs of one colour.
            at += WriteKwKwK(table, nextCode, oldCode, firstChar, at, buffer);
            first = firstChar;
            added = 1;
        } else {
            uint32_t link = LinkOf(table, code);
            if (RARELY(link & LINK_SPECIAL)) {
                stop = (int32_t)code;
                break;
            }
            at += WriteString(table, code, link, at, &first);
            added = nextCode < DECODE_TABLE_ENTRIES;
            if (USUALLY(added)) AddEntry(table, nextCode, oldCode, first);
        }
        if (USUALLY(added)) {
            nextCode++;
            firstChar = first;
            oldCode = code;
            GrowCodeWidth(nextCode, &codeSize);
        }
        if (RARELY(at >= rowEnd)) {
            stop = SHORT_ROW_FULL;
            break;
        }
    }
    state->in = in;
    state->codeSize = codeSize;
    state->nextCode = nextCode;
    state->oldCode = (int32_t)oldCode;
    state->firstChar = firstChar;
    state->filled = (uint32_t)(at - buffer);
    state->pendingCode = NO_PENDING_CODE;
    return stop;
}

// Decodes a code while the links are unsure, by the one-character prefix walk, and returns its
// string's length, 0 when it would be longer than DECODE_MAX_STRING.
//
// Only corrupt data gets here. A code past nextCode becomes the previous code, and so the prefix
// of the next entry, though its own entry is not made yet. From then until the next clear code a
// string may run through entries this image has not made, which hold what earlier images of the
// call (or codes before this image's last clear code) left in the table, or round in a loop: the
// length and jump of such a link word mean nothing. The table is kept from image to image and
// never cleared for a new one, so such data decodes to what those leftovers say. The walk reads
// only prefixes and last characters, which every entry keeps as a plain prefix and suffix table
// would (a root its earlier last character, see SuffixOf), and so gives the pixels such a table
// gives. The entry made here is one that only this walk reads: its prefix and last character.
OUT_OF_LINE static uint32_t DecodeUnsureCode(uint8_t* table, uint32_t firstFree, uint32_t code,
                                             ShortPath* state, uint8_t* at) {
    int past = code >= state->nextCode;
    uint8_t first;
    uint32_t length =
        WriteStringByPrefixes(table, firstFree, past ? (uint32_t)state->oldCode : code, past,
                              state->firstChar, at, &first);
    if (length == 0) return 0;
    // While the table is full no entry is made, and the previous code stays.
    if (state->nextCode < 1u << state->codeSize) {
        SetPrefix(table, state->nextCode, (uint32_t)state->oldCode);
        SetLink(table, state->nextCode, 1);
        SetTail(table, state->nextCode, first);
        state->nextCode++;
        state->firstChar = first;
        state->oldCode = (int32_t)code;
        GrowCodeWidth(state->nextCode, &state->codeSize);
    }
    return length;
}

// The code loop, from the first code to the end code or the end of the chain. 1 at the end of
// the data; 0 when the stream ends inside the chain, on a cancel, or when corrupt links would
// make a string longer than DECODE_MAX_STRING. The table's width and fill live in locals while
// it runs and go back to the context when it ends.
//
// Most codes are entries (or roots) up to nextCode, with a previous code and sound links:
// RunShortPath reads and acts on runs of them while no progress report is due. The full path
// here reads the code after a row (for its report), after the end of a sub-block and wherever
// the short path stops, in the order the decoder has always taken its steps; it acts itself on
// the end and clear codes, the first code after a clear, codes past nextCode, failures of the
// code reader and tables whose links are unsure, and hands every other code back to the short
// path to act on.
static int DecodeCodes(uint8_t minCodeSize, const RowOutput* out, ReaderContext* context,
                       uint64_t progressContext) {
    uint8_t* const table = context->stringTable;
    const uint32_t clearCode = (uint32_t)context->clearCode;
    const uint32_t endCode = context->endCode;
    const uint32_t firstFree = (uint32_t)context->firstFree;
    uint32_t reportedRows = 0;
    int reportDue = 0;    // rowsDone has moved past reportedRows
    int linksUnsure = 0;  // from a code past nextCode to the next clear code: see DecodeUnsureCode
    // Data that does not open with a clear code decodes as if it had: its first code is a root.
    ShortPath state = {{0, 0, context->blockPtr, context->blockBytesLeft},
                       (uint32_t)context->codeSize,
                       (uint32_t)context->nextCode,
                       NO_OLD_CODE,
                       0,
                       0,
                       NO_PENDING_CODE};
    uint32_t& codeSize = state.codeSize;
    uint32_t& nextCode = state.nextCode;
    int32_t& oldCode = state.oldCode;
    uint8_t& firstChar = state.firstChar;
    uint32_t& filled = state.filled;
    int result = 1;
    for (;;) {
        int32_t code;
        if (oldCode != NO_OLD_CODE && !linksUnsure && !reportDue) {
            uint32_t handed = state.pendingCode;
            code =
                RunShortPath(&state, context, context->stringTable, out->buffer, out->imageWidth);
            // The short path acts on every code handed to it, and never hands back a code it has
            // taken (it stops at codes past nextCode, which grows, or at the clear and end codes,
            // which are never handed). Were the two paths to disagree on a code, they would pass
            // it back and forth for ever: the decode fails instead.
            if (RARELY(handed != NO_PENDING_CODE && code == (int32_t)handed)) {
                result = 0;
                break;
            }
            if (code == SHORT_ROW_FULL) {
                filled = HandOverRows(filled, LengthOf(table, oldCode), out, context);
                reportDue = context->rowsDone != reportedRows;
                continue;
            }
            if (code == SHORT_NEED_BYTES) {
                context->codeSize = (int16_t)codeSize;
                code = ReadCodeByBytes(context, &state.in);
            }
        } else {
            TakeEightBytes(&state.in);
            if (state.in.count >= codeSize) {
                code = (int32_t)(state.in.bits & ((1u << codeSize) - 1));
                state.in.bits >>= codeSize;
                state.in.count -= codeSize;
            } else {
                context->codeSize = (int16_t)codeSize;
                code = ReadCodeByBytes(context, &state.in);
            }
        }
        if (code == (int32_t)endCode) break;
        if (reportDue) {
            reportedRows = context->rowsDone;
            reportDue = 0;
            if (!PercentProgress((int)(reportedRows + 1), context->imageHeight, 0, 100,
                                 progressContext)) {
                SetErrorStatus(STATUS_CANCELLED);
                context->failure = READER_CANCELLED;
                result = 0;
                break;
            }
        }
        if (code < 0) {
            result = 0;
            break;
        }
        if (code == (int32_t)clearCode) {
            codeSize = minCodeSize + 1u;
            nextCode = firstFree;
            oldCode = NO_OLD_CODE;
            linksUnsure = 0;
            continue;
        }
        // A code up to the entry about to be made, with a previous code and sound links: the
        // short path acts on it, and goes on from there.
        if (oldCode != NO_OLD_CODE && !linksUnsure && (uint32_t)code <= nextCode) {
            state.pendingCode = (uint32_t)code;
            continue;
        }
        uint8_t* at = out->buffer + filled;
        uint32_t length;
        if (oldCode == NO_OLD_CODE) {
            if ((uint32_t)code >= nextCode) code = 0;
            firstChar = (uint8_t)code;
            oldCode = code;
            *at = firstChar;
            length = 1;
        } else if (linksUnsure) {
            length = DecodeUnsureCode(table, firstFree, (uint32_t)code, &state, at);
            if (length == 0) {
                result = 0;
                break;
            }
        } else {
            // A code past the entry about to be made: decoded as the short path decodes the code
            // of that entry. It becomes the previous code, and so the prefix of an entry not
            // made yet: the links are unsure from here.
            length = WriteKwKwK(table, nextCode, (uint32_t)oldCode, firstChar, at, out->buffer);
            nextCode++;
            GrowCodeWidth(nextCode, &codeSize);
            oldCode = code;
            linksUnsure = 1;
        }
        filled += length;
        if (filled >= out->imageWidth) {
            filled = HandOverRows(filled, LengthOf(table, oldCode), out, context);
            reportDue = context->rowsDone != reportedRows;
        }
    }
    context->codeSize = (int16_t)codeSize;
    context->nextCode = (int16_t)nextCode;
    if (result && filled > 0) {
        WriteDecodedRow(out->buffer, (int)filled, out->interlaced, context, out->transparentIndex,
                        out->compose);
    }
    return result;
}

static inline void ResetTable(ReaderContext* context, uint8_t minCodeSize) {
    context->codeSize = (int16_t)(minCodeSize + 1);
    context->nextCode = context->firstFree;
}

int DecodeImageData(uint16_t imageWidth, int interlaced, ReaderContext* context,
                    uint64_t progressContext, int transparentIndex, int compose) {
    context->row = 0;
    context->rowsDone = 0;
    context->interlacePass = 0;
    context->blockBytesLeft = 0;
    context->bitsLeft = 0;
    uint8_t minCodeSize;
    if (!FetchByte(context, &minCodeSize) || minCodeSize < 2 || minCodeSize > 9) return 0;
    MeasureChain(context);
    context->clearCode = (int16_t)(1 << minCodeSize);
    context->endCode = (uint16_t)(context->clearCode + 1);
    context->firstFree = (int16_t)(context->clearCode + 2);
    ResetTable(context, minCodeSize);

    HGLOBAL rowHandle = nullptr;
    void* contents = nullptr;
    if (!AllocLockedBlock(context, ROW_HISTORY + (SIZE_T)imageWidth + ROW_SLACK, &rowHandle,
                          &contents)) {
        return 0;
    }
    MarkRoots(context->stringTable, (uint32_t)context->clearCode);
    uint8_t* rowBuffer = (uint8_t*)contents + ROW_HISTORY;
    RowOutput out = {rowBuffer, imageWidth, interlaced, transparentIndex, compose};
    int result;
    try {
        result = DecodeCodes(minCodeSize, &out, context, progressContext);
    } catch (...) {
        // The reader call's fault guard releases everything else; the row buffer is ours.
        FreeLockedBlock(&rowHandle);
        throw;
    }
    FreeLockedBlock(&rowHandle);
    return result;
}
