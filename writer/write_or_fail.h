// The one write of the GIF writer, shared by the stream writer and the LZW encoder beneath it:
// every byte either side writes goes through WriteOrFail, and a failed write unwinds as
// GifWriteError to the one place that handles it, WriteGifStream.
#pragma once
#include <stdint.h>

#include "host_api.h"

// The output failure of the GIF writer: a failed write, the screen size of an appended-to stream
// read back short, or an encoder string table found broken. Thrown only by WriteOrFail, the
// stream writer's screen-size fix-up and the encoder's probe, caught only in WriteGifStream, so it
// never leaves the library.
struct GifWriteError {};

// Writes count bytes through __hwriteEx and returns its result; a result of 0 throws
// GifWriteError. A short write is not a failure.
int32_t WriteOrFail(HDATAFILE file, const void* bytes, int32_t count);
