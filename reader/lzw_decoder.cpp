// The LZW decoder of the GIF reader: writes the string of each code the code reader gives into the
// row from a string table whose entries know their length and last characters, and hands every
// completed row of colour indices to the row writer, reporting progress once per row. A short path
// takes the common codes; the full path keeps every rule.
#include "lzw_decoder.h"

#include <emmintrin.h>
#include <string.h>

#include "byte_vectors.h"
#include "code_reader.h"
#include "host_api.h"
#include "lzw_table.h"
#include "row_writer.h"

// Tells the compiler which way the hot loop's tests usually go, so that it keeps the short path's
// values in registers and moves the rest out of the way.
#define USUALLY(condition) __builtin_expect(!!(condition), 1)
#define RARELY(condition) __builtin_expect(!!(condition), 0)
// oldCode while no code has been decoded since the last clear code (or the start of the data).
#define NO_OLD_CODE (-1)

// Room behind the row for a string begun near its end, and for the bytes the tail stores write
// past the string.
#define ROW_SLACK (DECODE_MAX_STRING + 2 * DECODE_TAIL_BYTES)
// Room in front of the row for the pixels of the rows handed over that the previous string holds,
// so that the string that begins with it can still be copied from where it was written.
#define ROW_HISTORY 1024
// The shortest front of a string, in front of its tail, that is filled in when it is known to be
// one character: below it a walk takes few steps, and whether a string is filled would go either
// way too often to be predicted.
#define FILLED_FRONT_FROM 128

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
    uint32_t link = LinkWordOf(table, code);
    uint32_t at = (link & LINK_ROOT) ? DECODE_TAIL_BYTES - 1 : ((link & LINK_LENGTH_MASK) - 1) & 7;
    return table[code * DECODE_TAIL_BYTES + at];
}

// The length of oldCode's string as its link word has it; 0 while there is no previous code. Only
// bounds what HandOverRows keeps, so that links no one can trust do no harm.
static inline uint32_t LengthOf(const uint8_t* table, int32_t oldCode) {
    return oldCode == NO_OLD_CODE ? 0 : LinkWordOf(table, (uint32_t)oldCode) & LINK_LENGTH_MASK;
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
        SetLinkWord(table, code, 1 | LINK_ROOT | (code < clearCode ? 0 : LINK_SPECIAL));
    }
}

// Makes entry code the string of entry old followed by first. old must hold a string of this
// image's table. The tail goes in as one 8-byte store, so that a load of it right after (the
// next code is often this entry) is served from that store.
static inline __attribute__((always_inline)) void AddEntry(uint8_t* table, uint32_t code,
                                                           uint32_t old, uint8_t first) {
    uint32_t oldLink = LinkWordOf(table, old);
    uint32_t oldLength = oldLink & LINK_LENGTH_MASK;
    // The new character's place in the tail. When old's tail is full (a length that is a multiple
    // of 8) it starts a tail of its own at place 0, behind old itself; either way one shift and
    // one select, no branch the data could make hard to predict.
    uint32_t place = oldLength & 7;
    uint64_t tail = TailOf(table, old);
    tail = (tail & ~((uint64_t)0xFF << (place * 8))) | (uint64_t)first << (place * 8);
    uint32_t jump = place == 0 ? old : oldLink >> LINK_JUMP_SHIFT;
    SetTail(table, code, tail);
    SetLinkWord(table, code, (oldLength + 1) | jump << LINK_JUMP_SHIFT);
    SetPrefix(table, code, old);
}

// Writes at out the front of a string, FILLED_FRONT_FROM characters or more, up to its tail at at:
// the string of entry jump. Returns its first character. A front known to be one character
// repeated, as a flat area's runs are, is that character filled in, sixteen bytes a step; any
// other is walked down the jumps from the end, each step waiting on the load before it, and the
// walk notes in the jump's link word whether every chunk it wrote was the same eight times one
// character, so that the strings which share the jump, a run's strings up to 7 characters
// longer, are filled. Out of line, so that the short path's loop keeps its values in registers.
__attribute__((noinline)) static uint8_t WriteLongFront(uint8_t* table, size_t jump, uint8_t* out,
                                                        uint8_t* at) {
    uint32_t jumpLink = LinkWordOf(table, (uint32_t)jump);
    uint64_t chunk = TailOf(table, (uint32_t)jump);
    if (jumpLink & LINK_ONE_CHARACTER) {
        const __m128i run = _mm_set1_epi8((char)chunk);
        uint8_t* p = out;
        for (; p + 16 <= at; p += 16) StoreBytes16(p, run);
        if (p < at) StoreBytes8(p, run);
        return (uint8_t)chunk;
    }
    size_t cur = jump;
    uint64_t anyBits = chunk, allBits = chunk;
    for (;;) {
        at -= DECODE_TAIL_BYTES;
        memcpy(at, &chunk, sizeof chunk);
        if (at == out) break;
        cur = JumpOf(table, cur);
        chunk = TailOf(table, (uint32_t)cur);
        anyBits |= chunk;
        allBits &= chunk;
    }
    // Every chunk the same (no bit set in one and clear in another), and its bytes the same.
    uint32_t one = anyBits == allBits && anyBits == (anyBits >> 8 | anyBits << 56);
    SetLinkWord(table, (uint32_t)jump, jumpLink | one << LINK_ONE_CHARACTER_SHIFT);
    return (uint8_t)chunk;  // the chunk stored at out, little-endian
}

// Writes the string of an entry of this image's table, whose link word is link, at out and
// returns its length; *first gets its first character. Up to 7 bytes behind the string are
// overwritten as well.
static inline uint32_t WriteString(uint8_t* table, uint32_t code, uint32_t link, uint8_t* out,
                                   uint8_t* first) {
    uint32_t length = link & LINK_LENGTH_MASK;
    uint8_t* at = out + ((length - 1) & ~7u);
    uint64_t chunk = TailOf(table, code);
    memcpy(at, &chunk, sizeof chunk);
    // A string of up to 8 characters, most of a graphic's, is its tail alone: the walk down the
    // jumps is behind the one test, and a long front behind a second one.
    if (at > out) {
        if (RARELY(at - out >= FILLED_FRONT_FROM)) {
            *first = WriteLongFront(table, link >> LINK_JUMP_SHIFT, out, at);
            return length;
        }
        size_t cur = code;
        do {
            cur = JumpOf(table, cur);
            at -= DECODE_TAIL_BYTES;
            chunk = TailOf(table, (uint32_t)cur);
            memcpy(at, &chunk, sizeof chunk);
        } while (at > out);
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

// Where a code stands against the table: below nextCode a root or an entry made; nextCode itself
// the entry about to be made (the code of a string followed by its own first character); past it
// a code only corrupt data sends.
static inline __attribute__((always_inline)) int IsCodeMade(uint32_t code, uint32_t nextCode) {
    return code < nextCode;
}
static inline __attribute__((always_inline)) int IsCodePast(uint32_t code, uint32_t nextCode) {
    return code > nextCode;
}

// Whether a code that is not the entry about to be made still makes an entry; once all 4096 are
// made, codes go on at 12 bits and make none until the next clear code.
static inline __attribute__((always_inline)) int TableHasRoom(uint32_t nextCode) {
    return nextCode < DECODE_TABLE_ENTRIES;
}

// For a code at or past nextCode, the entry about to be made (so the table is not full): its
// string is taken to be the previous one followed by that string's own first character, which is
// the entry made now. Makes it and writes it at at; returns its length. The previous string was
// the last one written, right here: it is copied from there, with no walk through the table,
// unless it began too far back in the rows handed over.
static inline __attribute__((always_inline)) uint32_t WriteKwKwK(uint8_t* table, uint32_t nextCode,
                                                                 uint32_t oldCode,
                                                                 uint8_t firstChar, uint8_t* at,
                                                                 const uint8_t* buffer) {
    AddEntry(table, nextCode, oldCode, firstChar);
    uint32_t link = LinkWordOf(table, nextCode);
    uint32_t before = (link & LINK_LENGTH_MASK) - 1;
    if (USUALLY(CopyPreviousString(at, buffer, before, firstChar))) return before + 1;
    uint8_t first;
    return WriteString(table, nextCode, link, at, &first);
}

// Writes at out the string of code cur, followed by extraChar when extra is 1, by following
// prefix links one character at a time: the way for tables whose links may run to entries not
// made yet, or made for an earlier image, or round in a loop. Returns its length, or 0 when it
// would be longer than DECODE_MAX_STRING; *first gets its first character.
__attribute__((noinline)) static uint32_t WriteStringByPrefixes(const uint8_t* table,
                                                                uint32_t firstFree, uint32_t cur,
                                                                int extra, uint8_t extraChar,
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
__attribute__((noinline)) static uint32_t HandOverRows(uint32_t filled, uint32_t lastLength,
                                                       const RowOutput* out,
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

// The decoder's place in one image's data, which both paths read and change: DecodeCodes holds
// it, RunShortPath works on a copy of it in registers.
struct DecodeState {
    CodeReader in;
    uint32_t codeSize;      // code width, minCodeSize + 1 to 12
    uint32_t nextCode;      // the entry about to be made, firstFree to 4096
    int32_t oldCode;        // the previous code, or NO_OLD_CODE
    uint8_t firstChar;      // the first character of oldCode's string
    uint32_t filled;        // pixels in the row buffer
    uint32_t pendingCode;   // a code read by the full path for the short path to act on first, or
                            // NO_PENDING_CODE
    uint32_t reportedRows;  // rowsDone as the last progress report found it
    uint64_t progressContext;  // the caller's, for every report
};
#define NO_PENDING_CODE UINT32_MAX

// Once entry nextCode is made for code, whose string begins with first: code is the previous code,
// and the width grows as soon as the table fills it, up to 12 bits. On the state's fields one by
// one, so that the short path can keep them in registers of their own.
//
// The table fills the width exactly when nextCode reaches a power of two: nextCode starts at
// clearCode + 2, past 2^(codeSize - 1) and not past 2^codeSize, and keeps to that range as both
// grow, so the first power of two it reaches is always 2^codeSize. The test needs no shift by the
// width, which would take the one register a variable shift can use. Returns 1 when the entry
// made was the table's last, else 0.
static inline __attribute__((always_inline)) int StepPastEntry(uint32_t* nextCode,
                                                               uint32_t* codeSize,
                                                               uint32_t* oldCode,
                                                               uint8_t* firstChar, uint32_t code,
                                                               uint8_t first) {
    ++*nextCode;
    *firstChar = first;
    *oldCode = code;
    if (RARELY((*nextCode & (*nextCode - 1)) == 0)) {
        if (!TableHasRoom(*nextCode)) return 1;
        ++*codeSize;
    }
    return 0;
}

// What the short path does once StepOverRow has handed over a full row.
enum { ROW_READ_ON, ROW_TAKE, ROW_LEAVE };

// RunShortPath's answers besides a code.
#define SHORT_ROW_FULL (-10)    // the table's last entry filled a row as well
#define SHORT_NEED_BYTES (-11)  // the next code must come from ReadCodeByBytes
#define SHORT_TABLE_FULL (-12)  // the last entry is made: the codes that follow make none
#define SHORT_CANCELLED (-13)   // the host cancelled at a progress report

// The progress report for the rows handed over since the last one, made once the code after them
// is read, unless that code ends the data; both paths report here. 0 when the host cancels.
__attribute__((noinline)) static int ReportRows(DecodeState* state, ReaderContext* context) {
    state->reportedRows = context->rowsDone;
    if (PercentProgress((int)(state->reportedRows + 1), context->imageHeight, 0, 100,
                        state->progressContext)) {
        return 1;
    }
    SetErrorStatus(STATUS_CANCELLED);
    context->failure = READER_CANCELLED;
    return 0;
}

// The short path's step at a full row, out of its loop: hands the rows over and, when that moves
// the rows done past the last report, reads the next code as the loop would and reports, unless
// the code is one the short path leaves to the full path (the end and clear codes, a code past
// nextCode), which then reports as it always has, or the code needs ReadCodeByBytes. So the loop
// no longer leaves and comes back for every row, and the steps keep their order: the rows, the
// read, the report, the code. ROW_TAKE: *next is the code to act on; ROW_LEAVE: *next goes back
// to the full path, a code read, SHORT_NEED_BYTES or SHORT_CANCELLED; ROW_READ_ON: no report is
// due (an image of width 0 hands over nothing) and the loop reads on.
__attribute__((noinline)) static int StepOverRow(DecodeState* state, ReaderContext* context,
                                                 const RowOutput* out, CodeReader* in,
                                                 uint32_t* filled, uint32_t lastLength,
                                                 uint32_t codeSize, uint32_t nextCode,
                                                 uint32_t* next) {
    *filled = HandOverRows(*filled, lastLength, out, context);
    if (context->rowsDone == state->reportedRows) return ROW_READ_ON;
    FillCodeBits(in);
    if (in->count < codeSize && !CrossSubBlock(in, context, codeSize)) {
        *next = (uint32_t)SHORT_NEED_BYTES;
        return ROW_LEAVE;
    }
    uint32_t code = TakeCodeBits(in, codeSize);
    *next = code;
    int leave = IsCodeMade(code, nextCode)
                    ? (LinkWordOf(context->stringTable, code) & LINK_SPECIAL) != 0
                    : IsCodePast(code, nextCode);
    if (leave) return ROW_LEAVE;
    if (!ReportRows(state, context)) {
        *next = (uint32_t)SHORT_CANCELLED;
        return ROW_LEAVE;
    }
    return ROW_TAKE;
}

// Decodes codes while they are entries or roots below nextCode, or nextCode itself, with a
// previous code and sound links, stopping at the first one that is not (returned, read but not
// acted on) or where the sub-block runs short. A full row is handed over and reported from inside
// the loop (StepOverRow). A loop of its own without a call but for the rare long front
// (WriteLongFront) and the row's step, so that all of its state can live in registers. One loop
// while the table has room, which stops once it is full, and one for a full table, where no code
// makes an entry: neither asks for every code which of the two it is.
template <bool FULL>
__attribute__((noinline)) static int32_t RunShortPath(DecodeState* state, ReaderContext* context,
                                                      uint8_t* tableBase, const RowOutput* out) {
    // The row is reached by a moving pointer, to keep the loop's values within the registers
    // there are.
    uint8_t* const table = tableBase;
    CodeReader in = state->in;
    uint32_t codeSize = state->codeSize;
    uint32_t codeMask = (1u << codeSize) - 1;
    uint32_t nextCode = state->nextCode;
    uint32_t oldCode = (uint32_t)state->oldCode;
    uint8_t firstChar = state->firstChar;
    uint8_t* const buffer = out->buffer;
    uint8_t* at = buffer + state->filled;
    uint8_t* const rowEnd = buffer + out->imageWidth;
    uint32_t code = state->pendingCode;
    int32_t stop;
    for (;;) {
        if (USUALLY(code == NO_PENDING_CODE)) {
            // ReadCode but for its slow form, spelt out here: as a call of one inline function
            // it costs the loop a register and some 2% more instructions.
            FillCodeBits(&in);
            if (RARELY(in.count < codeSize) && !CrossSubBlock(&in, context, codeSize)) {
                stop = SHORT_NEED_BYTES;
                break;
            }
            code = TakeMaskedCodeBits(&in, codeSize, codeMask);
        }
        uint8_t first;
        // In a full table every code is made: 12 bits hold none past 4095.
        if (!FULL && RARELY(!IsCodeMade(code, nextCode))) {
            if (IsCodePast(code, nextCode)) {
                stop = (int32_t)code;
                break;
            }
            // The code of the entry about to be made, common in long runs of one colour.
            at += WriteKwKwK(table, nextCode, oldCode, firstChar, at, buffer);
            first = firstChar;
        } else {
            uint32_t link = LinkWordOf(table, code);
            if (RARELY(link & LINK_SPECIAL)) {
                stop = (int32_t)code;
                break;
            }
            at += WriteString(table, code, link, at, &first);
            if (!FULL) AddEntry(table, nextCode, oldCode, first);
        }
        // While the table is full no entry is made, and the previous code stays.
        if (!FULL) {
            uint32_t sizeBefore = codeSize;
            if (RARELY(StepPastEntry(&nextCode, &codeSize, &oldCode, &firstChar, code, first))) {
                stop = at >= rowEnd ? SHORT_ROW_FULL : SHORT_TABLE_FULL;
                break;
            }
            if (RARELY(codeSize != sizeBefore)) codeMask = (1u << codeSize) - 1;
        }
        code = NO_PENDING_CODE;
        if (RARELY(at >= rowEnd)) {
            // A copy for the call, so that the loop's own reader stays in registers.
            CodeReader reader = in;
            uint32_t next;
            uint32_t filled = (uint32_t)(at - buffer);
            int step = StepOverRow(state, context, out, &reader, &filled,
                                   LinkWordOf(table, oldCode) & LINK_LENGTH_MASK, codeSize,
                                   nextCode, &next);
            in = reader;
            at = buffer + filled;
            if (RARELY(step == ROW_LEAVE)) {
                stop = (int32_t)next;
                break;
            }
            if (step == ROW_TAKE) code = next;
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
__attribute__((noinline)) static uint32_t DecodeUnsureCode(uint8_t* table, uint32_t firstFree,
                                                           uint32_t code, DecodeState* state,
                                                           uint8_t* at) {
    int past = !IsCodeMade(code, state->nextCode);
    uint8_t first;
    uint32_t length =
        WriteStringByPrefixes(table, firstFree, past ? (uint32_t)state->oldCode : code, past,
                              state->firstChar, at, &first);
    if (length == 0) return 0;
    // While the table is full no entry is made, and the previous code stays.
    if (TableHasRoom(state->nextCode)) {
        SetPrefix(table, state->nextCode, (uint32_t)state->oldCode);
        SetLinkWord(table, state->nextCode, 1);
        SetTail(table, state->nextCode, first);
        StepPastEntry(&state->nextCode, &state->codeSize, (uint32_t*)&state->oldCode,
                      &state->firstChar, code, first);
    }
    return length;
}

// The table as a clear code leaves it, and as the data begins: no entry beyond the roots made
// and no previous code.
static void ResetTable(DecodeState* state, uint8_t minCodeSize, uint32_t firstFree) {
    state->codeSize = minCodeSize + 1u;
    state->nextCode = firstFree;
    state->oldCode = NO_OLD_CODE;
}

// The code loop, from the first code to the end code or the end of the chain. 1 at the end of
// the data; 0 when the stream ends inside the chain, on a cancel, or when corrupt links would
// make a string longer than DECODE_MAX_STRING.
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
    int reportDue = 0;    // rowsDone has moved past the rows reported
    int linksUnsure = 0;  // from a code past nextCode to the next clear code: see DecodeUnsureCode
    DecodeState state;
    StartCodeReader(&state.in, context);
    // Data that does not open with a clear code decodes as if it had: its first code is a root.
    ResetTable(&state, minCodeSize, firstFree);
    state.firstChar = 0;
    state.filled = 0;
    state.pendingCode = NO_PENDING_CODE;
    state.reportedRows = 0;
    state.progressContext = progressContext;
    uint32_t& nextCode = state.nextCode;
    int32_t& oldCode = state.oldCode;
    uint8_t& firstChar = state.firstChar;
    uint32_t& filled = state.filled;
    int result = 1;
    for (;;) {
        int32_t code;
        if (oldCode != NO_OLD_CODE && !linksUnsure && !reportDue) {
            uint32_t handed = state.pendingCode;
            code = TableHasRoom(nextCode) ? RunShortPath<false>(&state, context, table, out)
                                          : RunShortPath<true>(&state, context, table, out);
            // The short path acts on every code handed to it, and never hands back a code it has
            // taken (it stops at codes past nextCode, which grows, or at the clear and end codes,
            // which are never handed). Were the two paths to disagree on a code, they would pass
            // it back and forth for ever: the decode fails instead.
            if (RARELY(handed != NO_PENDING_CODE && code == (int32_t)handed)) {
                result = 0;
                break;
            }
            if (code == SHORT_CANCELLED) {
                result = 0;
                break;
            }
            if (code == SHORT_ROW_FULL)
                filled = HandOverRows(filled, LengthOf(table, oldCode), out, context);
            // Rows handed over whose report waits for the code after them, which the short path
            // left to this one, or which comes next.
            reportDue = context->rowsDone != state.reportedRows;
            if (code == SHORT_ROW_FULL) continue;
            // On in the loop for a full table.
            if (code == SHORT_TABLE_FULL) continue;
            if (code == SHORT_NEED_BYTES)
                code = ReadCodeByBytes(&state.in, context, state.codeSize);
        } else {
            code = ReadCode(&state.in, context, state.codeSize);
        }
        if (code == (int32_t)endCode || code == CODES_END) break;
        if (reportDue) {
            reportDue = 0;
            if (!ReportRows(&state, context)) {
                result = 0;
                break;
            }
        }
        if (code < 0) {
            result = 0;
            break;
        }
        if (code == (int32_t)clearCode) {
            ResetTable(&state, minCodeSize, firstFree);
            linksUnsure = 0;
            continue;
        }
        // A code up to the entry about to be made, with a previous code and sound links: the
        // short path acts on it, and goes on from there.
        if (oldCode != NO_OLD_CODE && !linksUnsure && !IsCodePast((uint32_t)code, nextCode)) {
            state.pendingCode = (uint32_t)code;
            continue;
        }
        uint8_t* at = out->buffer + filled;
        uint32_t length;
        if (oldCode == NO_OLD_CODE) {
            if (!IsCodeMade((uint32_t)code, nextCode)) code = 0;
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
            StepPastEntry(&nextCode, &state.codeSize, (uint32_t*)&oldCode, &firstChar,
                          (uint32_t)code, firstChar);
            linksUnsure = 1;
        }
        filled += length;
        if (filled >= out->imageWidth) {
            filled = HandOverRows(filled, LengthOf(table, oldCode), out, context);
            reportDue = context->rowsDone != state.reportedRows;
        }
    }
    if (result && filled > 0) {
        WriteDecodedRow(out->buffer, (int)filled, out->interlaced, context, out->transparentIndex,
                        out->compose);
    }
    return result;
}

int DecodeImageData(uint16_t imageWidth, int interlaced, ReaderContext* context,
                    uint64_t progressContext, int transparentIndex, int compose) {
    context->row = 0;
    context->rowsDone = 0;
    context->interlacePass = 0;
    uint8_t minCodeSize;
    if (!FetchByte(context, &minCodeSize) || minCodeSize < 2 || minCodeSize > 9) return 0;
    context->clearCode = (int16_t)(1 << minCodeSize);
    context->endCode = (uint16_t)(context->clearCode + 1);
    context->firstFree = (int16_t)(context->clearCode + 2);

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
