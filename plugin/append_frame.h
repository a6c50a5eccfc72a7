// The appending save: rebuilds an animated GIF stream with one more frame at its end, in a
// temporary file or a new memory block that takes the old stream's place only when complete.
#pragma once
#include <stdint.h>

#include "win_services.h"

// The image dib becomes the last frame of the stream at path (or in *outHandle for an empty
// path). Every frame gets delay, interlaced and the transparency colour; only the new one gets
// comment. 1 on success; 0 leaves the old stream untouched and no temporary file behind.
int AppendGifFrame(const WCHAR* path, HGLOBAL dib, HGLOBAL* outHandle, int interlaced,
                   int transparent, uint16_t red, uint16_t green, uint16_t blue, uint32_t delay,
                   const char* comment, uint64_t progressContext);
