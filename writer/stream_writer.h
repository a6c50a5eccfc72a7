// The stream writer: writes one packed DIB as a GIF89a stream of its own, or as one frame of an
// animation built up over several calls, through the host's data files. Every write goes through
// WriteOrFail; a failed write unwinds to WriteGifStream as GifWriteError.
#pragma once
#include <stdint.h>

#include "host_api.h"

// Writer modes.
#define WRITE_SINGLE 0u        // new stream, global table, comment
#define WRITE_FIRST_FRAME 1u   // new stream, looping extension, first frame with a local table
#define WRITE_APPEND_FRAME 2u  // one more frame on the last byte of an existing stream
#define WRITE_APPEND_LAST 4u   // the last frame, then the comment

// Writes mode's blocks for dib (1, 4 or 8 bits; locked only for the call) to path, or to the
// memory stream in *outHandle for an empty path. 1 when the stream is complete again and, for
// memory output, *outHandle holds its block; 0 after a failure, the output then closed without
// handing back a handle and deleted (a memory stream appended to is released even when it could
// not be opened).
int WriteGifStream(const WCHAR* path, HGLOBAL dib, HGLOBAL* outHandle, int interlaced,
                   int transparent, uint16_t red, uint16_t green, uint16_t blue, uint32_t mode,
                   uint32_t delay, const char* comment, int32_t progressTotal,
                   uint64_t progressContext);
