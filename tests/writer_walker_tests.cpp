// Tests of the pixel walker: the interlaced row order for every height, the row count, unpacking
// of 1-, 4- and 8-bit rows of odd widths without touching the row padding, and top-down DIBs.
#include <algorithm>

#include "pixel_walker.h"
#include "writer_support.h"

namespace {

class PixelWalkerTest : public LeakCheckedTest {};

// The image rows NextRow visits, in order, on a DIB of one 8-bit column held in test memory.
std::vector<int> WalkedRows(int height, int interlaced, uint16_t* rowsDone) {
    static const uint8_t column[1] = {0};
    BITMAPINFOHEADER header = {};
    header.biBitCount = 8;
    EncoderState state = {};
    state.header = &header;
    state.width = 1;
    state.height = (uint16_t)height;
    state.topRow = column;
    state.rowStep = 0;  // every row reads the same byte: only the order is looked at here
    state.remainingPixels = height;
    std::vector<int> rows;
    for (int i = 0; i < height; i++) {
        rows.push_back(state.row);
        NextRow(interlaced, &state);
    }
    *rowsDone = state.rowsDone;
    return rows;
}

TEST_F(PixelWalkerTest, InterlacedRowOrderByHeight) {
    const std::pair<int, std::vector<int>> known[] = {
        {1, {0}},
        {2, {0, 1}},
        {3, {0, 2, 1}},
        {4, {0, 2, 1, 3}},
        {5, {0, 4, 2, 1, 3}},
        {8, {0, 4, 2, 6, 1, 3, 5, 7}},
        {9, {0, 8, 4, 2, 6, 1, 3, 5, 7}},
        {10, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}},
    };
    uint16_t rowsDone = 0;
    for (const auto& c : known) EXPECT_EQ(WalkedRows(c.first, 1, &rowsDone), c.second) << c.first;
    for (int height : {6, 7, 11, 12, 13, 16, 17, 100, 255, 256, 257, 1000, 65534, 65535}) {
        std::vector<int> rows = WalkedRows(height, 1, &rowsDone);
        EXPECT_EQ(rows, InterlacedRows(height)) << height;
        EXPECT_EQ(rowsDone, (uint16_t)height) << height;
    }
}

TEST_F(PixelWalkerTest, TallestInterlacedImageVisitsEveryRowOnce) {
    uint16_t rowsDone = 0;
    std::vector<int> rows = WalkedRows(65535, 1, &rowsDone);
    // Pass 0 ends at row 65528; row 65536 must not wrap round to row 0.
    EXPECT_EQ(rows[8191], 65528);
    EXPECT_EQ(rows[8192], 4);
    std::sort(rows.begin(), rows.end());
    for (int i = 0; i < 65535; i++) ASSERT_EQ(rows[i], i);
}

TEST_F(PixelWalkerTest, PlainOrderAndRowsDone) {
    uint16_t rowsDone = 0;
    EXPECT_EQ(WalkedRows(5, 0, &rowsDone), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(rowsDone, 5);
}

TEST_F(PixelWalkerTest, RowsDoneCountsRowsInTheOrderFetched) {
    // 2 x 3 interlaced: rows 0, 2, 1; rowsDone is 2 after the second row fetched (row 2).
    uint8_t rows[3][4] = {{10, 11}, {20, 21}, {30, 31}};  // top-down, stride 4
    BITMAPINFOHEADER header = {};
    header.biBitCount = 8;
    EncoderState state = {};
    state.header = &header;
    state.width = 2;
    state.height = 3;
    state.topRow = rows[0];
    state.rowStep = 4;
    state.remainingPixels = 6;
    std::vector<int> pixels;
    std::vector<int> done;
    for (int i = 0; i < 3; i++) {
        const uint8_t* row = NextRow(1, &state);
        pixels.insert(pixels.end(), row, row + 2);
        done.push_back(state.rowsDone);
    }
    EXPECT_EQ(pixels, (std::vector<int>{10, 11, 30, 31, 20, 21}));
    EXPECT_EQ(done, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(state.remainingPixels, 0);
}

// A saved DIB read back whole, and in stream order by the test's own decoder.
void ExpectRoundTrip(const DibPicture& picture, int interlaced) {
    HGLOBAL dib = MakeDib(picture);
    SaveOptions args = {};
    args.interlaced = interlaced;
    Bytes stream = SaveToMemory(dib, args);
    GlobalFree(dib);
    GifLayout layout = WalkGif(stream);
    ASSERT_TRUE(layout.ok) << layout.error;
    ASSERT_EQ(layout.images.size(), 1u);
    EXPECT_EQ(layout.images[0].width, picture.width);
    EXPECT_EQ(layout.images[0].height, picture.height);
    EXPECT_EQ((layout.images[0].flags & 0x40) != 0, interlaced != 0);
    std::vector<uint8_t> expected;
    std::vector<int> order;
    if (interlaced) {
        order = InterlacedRows(picture.height);
    } else {
        for (int y = 0; y < picture.height; y++) order.push_back(y);
    }
    for (int y : order) {
        const std::vector<uint8_t>& row = picture.rowsFromTop[y];
        expected.insert(expected.end(), row.begin(), row.end());
    }
    EXPECT_EQ(StreamOrderPixels(layout, 0), expected);
    DecodedGif read = ReadBack(stream);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.frames.at(0).rows, picture.rowsFromTop);
}

TEST_F(PixelWalkerTest, UnpacksOddWidthsWithoutReadingThePadding) {
    struct UnpackCase {
        int bitCount;
        int width;
    };
    const UnpackCase cases[] = {{1, 1}, {1, 7}, {1, 9}, {1, 10}, {1, 31}, {1, 33}, {4, 1},
                                {4, 3}, {4, 5}, {4, 9}, {8, 1},  {8, 3},  {8, 5},  {8, 13}};
    for (const UnpackCase& c : cases) {
        for (int interlaced : {0, 1}) {
            for (bool topDown : {false, true}) {
                SCOPED_TRACE("depth " + std::to_string(c.bitCount) + ", width " +
                             std::to_string(c.width) + (interlaced ? ", interlaced" : "") +
                             (topDown ? ", top-down" : ""));
                DibPicture picture;
                picture.width = c.width;
                picture.height = 11;
                picture.bitCount = c.bitCount;
                picture.colours = Greys(1 << c.bitCount);
                // The padding bits are all ones: a pixel taken from them would show.
                picture.rowsFromTop = RandomRows(c.width, 11, 1 << c.bitCount, (uint32_t)c.width);
                picture.padding = 0xFF;
                picture.topDown = topDown;
                ExpectRoundTrip(picture, interlaced);
            }
        }
    }
}

TEST_F(PixelWalkerTest, TopDownDibIsWrittenTheRightWayUp) {
    DibPicture picture;
    picture.width = 4;
    picture.height = 3;
    picture.bitCount = 8;
    picture.colours = Greys(12);
    picture.rowsFromTop = {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}};
    picture.topDown = true;
    HGLOBAL dib = MakeDib(picture);
    Bytes stream = SaveToMemory(dib, SaveOptions());
    GlobalFree(dib);
    DecodedGif read = ReadBack(stream);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.frames.at(0).height, 3);
    EXPECT_EQ(read.frames.at(0).rows, picture.rowsFromTop);
    // The memory order of the same rows, bottom-up, gives the same stream.
    picture.topDown = false;
    HGLOBAL bottomUp = MakeDib(picture);
    EXPECT_EQ(SaveToMemory(bottomUp, SaveOptions()), stream);
    GlobalFree(bottomUp);
}

}  // namespace
