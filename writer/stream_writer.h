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

// What one WriteGifStream call is asked to write besides the DIB: the host's save arguments,
// with the mode and progress total that the appending save sets for each frame it writes.
struct SaveOptions {
    int interlaced;   // 1: the rows in the four interlace passes
    int transparent;  // 1: mark the first colour-table entry of red, green, blue
    uint16_t red;     // the transparent colour, compared with each entry's low 8 bits
    uint16_t green;
    uint16_t blue;
    uint32_t mode;             // WRITE_*
    uint32_t delay;            // hundredths of a second a frame shows; a single image has none
    const char* comment;       // written after the single or last frame; null or empty for none
    int32_t progressTotal;     // the progress reports' total; a single image reports its rows
    uint64_t progressContext;  // the host's progress context
};

// Writes options->mode's blocks for dib (1, 4 or 8 bits; locked only for the call) to path, or
// to the memory stream in *outHandle for an empty path. 1 when the stream is complete again
// and, for memory output, *outHandle holds its block; 0 after a failure, the output then closed
// without handing back a handle and deleted (a memory stream appended to is released even when
// it could not be opened).
int WriteGifStream(const WCHAR* path, HGLOBAL dib, HGLOBAL* outHandle, const SaveOptions* options);
