// The stream a reader call reads: the whole GIF stream copied into one zero-padded block, the
// bounded byte fetch every walk takes its bytes with, the skipping of sub-block chains and
// extensions, and the call's work buffers.
#pragma once
#include <stdint.h>

#include "gif_format.h"
#include "reader_context.h"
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

// Bytes of each colour table's block: 256 RGBQUADs.
#define PALETTE_BYTES 1024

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
