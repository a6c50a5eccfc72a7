// The information scan: one walk of a GIF stream, from the signature to the trailer, without
// decoding, that fills the caller's information record for one image.
#pragma once
#include <stdint.h>

#include "win_services.h"

// Sets status 6, walks the stream and fills info (GIF_INFO_* offsets) with the version, the image
// count, the last comment and the measures of image imageIndex (a negative index counts as 0).
// Sets status 0 when the walk completes. Returns the sum of all image heights, saturated at
// 2^31 - 1; 0 when the stream cannot be read or is not a GIF.
int32_t ScanGifInfo(const WCHAR* path, HGLOBAL memHandle, int32_t imageIndex, void* info);
