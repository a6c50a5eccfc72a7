// The stand-in for giflib_reader.cpp in builds without giflib (the Windows build among them):
// there is no reading, and the tests that need one are skipped with this reason.
#include "writer_support.h"

bool HaveGiflib() { return false; }

DecodedGif ReadWithGiflib(const Bytes&) {
    DecodedGif none;
    none.error = NO_GIFLIB;
    return none;
}
