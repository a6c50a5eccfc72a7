// The LZW decoder's code reader: pulls variable-width codes out of an image's data sub-blocks,
// read in place in the source block. One record and one answer for both decoding paths: the next
// code, the end of the data, or "the data ran out"; the hot path takes its inline form.
#pragma once
#include <stdint.h>
#include <string.h>

#include "source_buffer.h"

// ReadCode's answers besides a code.
#define CODES_END (-1)      // the chain is used up: its terminator, or its measured length
#define CODES_RAN_OUT (-2)  // the stream ends inside the chain

// Where the reader stands in one image's sub-block chain. Up to 64 bits of the current sub-block
// not used yet, oldest lowest, and the sub-block's bytes not yet taken into them. The chain's
// measured length stays in the context, beside consumed: here it would be one more value for the
// hot loop's registers.
struct CodeReader {
    uint64_t bits;        // bits above count may hold the next byte of the sub-block
    uint32_t count;       // bits not used yet, 0 to 63
    const uint8_t* next;  // next byte of the sub-block not in bits
    const uint8_t* end;   // behind the sub-block's last byte: end - next bytes of it are left,
                          // fewer than 0 after the terminator. A pointer, so that taking bytes
                          // moves next alone.
};

// The bytes of the sub-block from next on; < 0 after the terminator.
static inline int32_t BytesLeft(const CodeReader* in) { return (int32_t)(in->end - in->next); }

// With cursor on the chain's first size byte: measures the chain into dataLimit, clears consumed
// and starts the reader in front of the first sub-block. The cursor does not move.
void StartCodeReader(CodeReader* in, ReaderContext* context);

// The next code, codeSize bits wide (at most 12), or CODES_END or CODES_RAN_OUT. The cursor and
// consumed move past each sub-block as it is begun. Once an answer is not a code, every read
// after it gives the same answer.
static inline int32_t ReadCode(CodeReader* in, ReaderContext* context, uint32_t codeSize);

// The slow form of ReadCode, a byte at a time, and the only one that meets the end of the chain
// and sub-blocks out of the ordinary.
int32_t ReadCodeByBytes(CodeReader* in, ReaderContext* context, uint32_t codeSize);

// Adds the next whole bytes of the sub-block to the bits, as many as fit, when it holds at least
// eight more. The bytes loaded past those taken land above count, where the next load puts the
// same bytes again.
static inline __attribute__((always_inline)) void FillCodeBits(CodeReader* in) {
    if (__builtin_expect((uintptr_t)in->next + 8 > (uintptr_t)in->end, 0)) return;
    uint64_t word;
    memcpy(&word, in->next, sizeof word);
    in->bits |= word << in->count;
    // (63 - count) / 8 whole bytes fit, and leave count at 56 to 63; as count is below 64, that
    // is (count ^ 63) / 8 and count | 56, which take no constant into a register.
    in->next += (in->count ^ 63) >> 3;
    in->count |= 56;
}

// For a code that needs more bits than are left: takes the sub-block's last bytes and, when they
// do not suffice and the next sub-block is an ordinary one (eight bytes or more, all there, inside
// the measured chain), moves on to it exactly as ReadCodeByBytes would, then fills the bits from
// it. 0 when ReadCodeByBytes must decide, which it then does from where this left off: at the
// chain's end, a short or cut sub-block, or the terminator. The next sub-block's bytes fill the
// bits only once the last one is gone, and then by more than the code needs, so the bits still
// come from one sub-block once the code is taken.
static inline int CrossSubBlock(CodeReader* in, ReaderContext* context, uint32_t codeSize) {
    while (BytesLeft(in) > 0 && in->count <= 56) {
        in->bits |= (uint64_t)*in->next++ << in->count;
        in->count += 8;
    }
    if (in->count >= codeSize) return 1;
    if (BytesLeft(in) > 0 || context->consumed >= context->dataLimit ||
        context->cursor > context->end) {
        return 0;
    }
    uint32_t length = *context->cursor;
    if (length < 8 || context->end - context->cursor < (ptrdiff_t)length ||
        context->consumed + 1 + length >= context->dataLimit) {
        return 0;
    }
    in->next = context->cursor + 1;
    in->end = in->next + length;
    context->cursor += 1 + length;
    context->consumed += 1 + length;
    FillCodeBits(in);
    return 1;
}

// Takes a code from bits that hold it, with codeMask the code width's mask (2^codeSize - 1),
// which a loop that keeps it does not make again for every code.
static inline __attribute__((always_inline)) uint32_t TakeMaskedCodeBits(CodeReader* in,
                                                                         uint32_t codeSize,
                                                                         uint32_t codeMask) {
    uint32_t code = (uint32_t)in->bits & codeMask;
    in->bits >>= codeSize;
    in->count -= codeSize;
    return code;
}

// Takes a code from bits that hold it.
static inline __attribute__((always_inline)) uint32_t TakeCodeBits(CodeReader* in,
                                                                   uint32_t codeSize) {
    return TakeMaskedCodeBits(in, codeSize, (1u << codeSize) - 1);
}

static inline int32_t ReadCode(CodeReader* in, ReaderContext* context, uint32_t codeSize) {
    FillCodeBits(in);
    if (__builtin_expect(in->count < codeSize, 0) && !CrossSubBlock(in, context, codeSize)) {
        return ReadCodeByBytes(in, context, codeSize);
    }
    return (int32_t)TakeCodeBits(in, codeSize);
}
