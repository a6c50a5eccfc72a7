// The largest images the writer takes: more than 2^31 pixels in one image are all written.
#include <string.h>

#include "writer_support.h"

namespace {

// Saves a hand-built 1-bit bitmap and counts the pixels its LZW codes decode to, a total that a
// signed 32-bit counter cannot hold.
class LargeImageTest : public LeakCheckedTest {};

TEST_F(LargeImageTest, MoreThanTwoToTheThirtyOnePixelsAreWrittenWhole) {
    const int width = 65535, height = 32769;  // 2 147 549 415 pixels
    // 65535 bits take 8191.875 bytes, so a row is 8192, already a multiple of the four bytes DIB
    // rows align to.
    const size_t stride = 8192, bitsOffset = 40 + 2 * 4;
    // GHND zeroes the block, so every pixel is index 0 and the first colour is already black.
    HGLOBAL dib = GlobalAlloc(GHND, bitsOffset + stride * height);
    ASSERT_NE(dib, nullptr);
    uint8_t* bytes = (uint8_t*)GlobalLock(dib);
    ASSERT_NE(bytes, nullptr);
    BITMAPINFOHEADER header = {};
    header.biSize = 40;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = 1;
    header.biClrUsed = 2;
    memcpy(bytes, &header, sizeof header);
    memset(bytes + 44, 0xFF, 3);  // white after black
    GlobalUnlock(dib);

    int result = 0;
    Bytes stream = SaveToMemory(dib, SaveOptions(), &result);
    GlobalFree(dib);
    ASSERT_EQ(result, 1);
    GifLayout layout = WalkGif(stream);
    ASSERT_TRUE(layout.ok) << layout.error;
    ASSERT_EQ(layout.images.size(), 1u);
    EXPECT_EQ(layout.images[0].width, width);
    EXPECT_EQ(layout.images[0].height, height);
    std::vector<LzwCode> codes = ReadLzwCodes(Joined(layout.images[0].subBlocks), 2);
    // Widened before multiplying, because the product passes the largest int, 2147483647.
    EXPECT_EQ(DecodeLzwCodes(codes, 2, nullptr), (int64_t)width * height);
}

}  // namespace
