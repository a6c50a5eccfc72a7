// The appending save: rebuilds an animated GIF stream with one more frame at its end, in a
// temporary file or a new memory block that takes the old stream's place only when complete.
#pragma once
#include <stdint.h>

#include "stream_writer.h"

// The image dib becomes the last frame of the stream at path (or in *outHandle for an empty
// path). Every frame gets options' delay, interlacing and transparency colour; only the new one
// gets its comment. options' mode and progress total are not read: each frame is given its own.
// 1 on success; 0 leaves the old stream untouched and no temporary file behind.
int AppendGifFrame(const WCHAR* path, HGLOBAL dib, HGLOBAL* outHandle, const SaveOptions* options);
