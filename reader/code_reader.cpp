// The code reader's start and its slow form: measures an image's sub-block chain, and reads codes
// a byte at a time where the bit buffer cannot, through short sub-blocks, the terminator, the
// chain's measured end and a cut-off stream.
#include "code_reader.h"

// The length of the sub-block chain at cursor, counting announced bytes that lie beyond the
// stream and the length byte that could not be read. The measure walks the chain the way bounded
// fetches would.
static int64_t MeasureChain(const ReaderContext* context) {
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
    return limit;
}

void StartCodeReader(CodeReader* in, ReaderContext* context) {
    in->bits = 0;
    in->count = 0;
    in->next = context->cursor;
    in->end = in->next;
    context->dataLimit = MeasureChain(context);
    context->consumed = 0;
}

// Takes the next sub-block, which is then read in place in the source block. 1 when it was taken
// (a terminator is an empty block); 0 with *answer set to what the read returns instead.
static int LoadSubBlock(CodeReader* in, ReaderContext* context, int32_t* answer) {
    if (context->consumed >= context->dataLimit) {
        *answer = CODES_END;
        return 0;
    }
    uint8_t length;
    if (!FetchByte(context, &length)) {
        *answer = CODES_RAN_OUT;
        return 0;
    }
    // Behind a terminator this is at most end + 1, a padding byte: the byte taken there is stale
    // and never reaches a code.
    in->next = context->cursor;
    // A fetch succeeds up to and including the padding byte at end, so that is what is left. A
    // sub-block cut short is never read: the reader closes at once.
    ptrdiff_t available = context->end + 1 - context->cursor;
    ptrdiff_t taken = length <= available ? length : available;
    in->end = in->next + taken;
    context->cursor += taken;
    context->consumed += taken;
    if (taken < length) {
        *answer = CODES_RAN_OUT;
        return 0;
    }
    return 1;
}

// The bits above count hold nothing or this same byte, so that the byte goes in by an or.
static inline void ShiftInChainByte(CodeReader* in) {
    in->bits |= (uint64_t)*in->next++ << in->count;
    in->count += 8;
}

// After an answer that is not a code: no bits, no sub-block, so that every read that follows
// comes back here and meets the same end.
static int32_t CloseReader(CodeReader* in, int32_t answer) {
    in->bits = 0;
    in->count = 0;
    in->end = in->next - 1;
    return answer;
}

int32_t ReadCodeByBytes(CodeReader* in, ReaderContext* context, uint32_t codeSize) {
    int32_t answer;
    if (in->count == 0) {
        if (BytesLeft(in) <= 0 && !LoadSubBlock(in, context, &answer))
            return CloseReader(in, answer);
        ShiftInChainByte(in);
    }
    // The byte taken right after the terminator is stale; it never reaches a code.
    if (BytesLeft(in) < 0 || context->consumed >= context->dataLimit)
        return CloseReader(in, CODES_END);
    while (codeSize > in->count) {
        // A chain that ends inside a code drops the bits gathered so far.
        if (BytesLeft(in) <= 0 && !LoadSubBlock(in, context, &answer))
            return CloseReader(in, answer);
        ShiftInChainByte(in);
    }
    if (BytesLeft(in) < 0 || context->consumed >= context->dataLimit)
        return CloseReader(in, CODES_END);
    return (int32_t)TakeCodeBits(in, codeSize);
}
