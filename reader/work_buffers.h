// The memory of one reader call: the one way the reader takes a block (movable, zero-filled and
// locked), the decoder's string table and the two colour tables taken together, and the release
// of everything the context holds.
#pragma once
#include <stdint.h>

#include "reader_context.h"
#include "win_services.h"

// Bytes of each colour table's block: 256 RGBQUADs.
#define PALETTE_BYTES 1024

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
