// The stream a reader call reads: the whole GIF stream copied into one zero-padded block, the
// bounded byte fetch every walk takes its bytes with, and the bounded skips over bytes and
// sub-block chains. The block is one of the call's buffers, released with them.
#pragma once
#include <stdint.h>

#include "gif_format.h"
#include "reader_context.h"
#include "win_services.h"
#include "work_buffers.h"

// Zero bytes kept behind the stream. They make the in-place reads safe: a fixed-size read that
// starts at or before end and takes at most SOURCE_PADDING bytes never leaves the block, and
// reads zeros for whatever lies beyond the stream. The walks read the signature, the screen
// descriptor (once the signature has matched, so at or before end) and the image descriptor
// (from just behind its introducer, at end at the latest) this way, without a test of end.
#define SOURCE_PADDING 10
static_assert(SIGNATURE_BYTES <= SOURCE_PADDING && SCREEN_DESCRIPTOR_BYTES <= SOURCE_PADDING &&
                  IMAGE_DESCRIPTOR_BYTES <= SOURCE_PADDING,
              "a descriptor read in place must fit in the padding behind the stream");

// Copies the stream named by path/memHandle into a new locked block of size + 10 zero-padded
// bytes, read in chunks of 32767 bytes. Fills sourceHandle, cursor and end. 1 on success; on
// failure nothing is held. A stream whose size + 10 does not fit in 32 bits fails.
int LoadSourceBuffer(const WCHAR* path, HGLOBAL memHandle, ReaderContext* context);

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

// Skips up to count bytes as count fetches would, stopping at end + 1 at the latest.
void SkipBytes(ReaderContext* context, uint32_t count);

// With cursor on the size byte of a chain of data sub-blocks, moves it just past the chain's
// zero-size terminator, or stops at end + 1 when the stream ends first.
void SkipSubBlocks(ReaderContext* context);
