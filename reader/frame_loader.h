// The frame loader: reads a GIF stream and returns one frame as a packed DIB, either the image
// alone or, for images that keep what was drawn before them, composed on the logical screen.
#pragma once
#include <stdint.h>

#include "reader_context.h"
#include "win_services.h"

// Frame frameIndex (counted over all image descriptors from 0) as an unlocked packed DIB in
// movable global memory that passes to the caller, or null. Sets no status itself, except the
// cancel (1) that the decoder sets. Releases everything else on every path. When failure is
// given, a null result leaves there why, when the stream's data did not decide it: the READER_*
// value of reader_context.h (READER_FAILURE_NONE: no such frame, or its data is broken).
HGLOBAL LoadGifFrame(const WCHAR* path, HGLOBAL memHandle, int32_t frameIndex,
                     uint64_t progressContext, int* failure = nullptr);
