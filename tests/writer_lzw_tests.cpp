// Tests of the LZW encoder: the exact data of small images, progress reports per row, code widths
// around a full table and its clear code (read back by an LSB-first code reader), sub-block sizes
// of a large image, and the decoding of what the encoder writes (by giflib too where it is built).
#include "host_api.h"
#include "lzw_encoder.h"
#include "write_or_fail.h"
#include "writer_support.h"

namespace {

class LzwEncoderTest : public LeakCheckedTest {};

// The image's data sub-blocks as written, count bytes included.
Bytes ImageData(const DibPicture& picture, const SaveOptions& args = SaveOptions()) {
    HGLOBAL dib = MakeDib(picture);
    Bytes stream = SaveToMemory(dib, args);
    GlobalFree(dib);
    GifLayout layout = WalkGif(stream);
    EXPECT_TRUE(layout.ok) << layout.error;
    if (layout.images.size() != 1) return Bytes();
    return WithCounts(layout.images[0].subBlocks);
}

TEST_F(LzwEncoderTest, DataOfSmallImages) {
    struct DataCase {
        const char* name;
        DibPicture picture;
        Bytes data;
    };
    const DataCase cases[] = {
        {"1 x 1, 1-bit, pixel 1", GreyPicture(1, 1, 1, {{1}}), {0x02, 0x4C, 0x01}},
        {"2 x 2, 1-bit", GreyPicture(2, 2, 1, {{0, 1}, {1, 0}}), {0x03, 0x44, 0x02, 0x05}},
        {"3 x 1, 4-bit", GreyPicture(3, 1, 4, {{1, 2, 3}}), {0x04, 0x30, 0x88, 0x11, 0x01}},
        {"1 x 1, 8-bit, pixel 255", GreyPicture(1, 1, 8, {{255}}), {0x04, 0x00, 0xFF, 0x05, 0x04}},
        {"4 x 1, 8-bit, all 0",
         GreyPicture(4, 1, 8, {{0, 0, 0, 0}}),
         {0x06, 0x00, 0x01, 0x08, 0x04, 0x10, 0x10}},
        // Without pixels: the clear code and the end code only.
        {"0 x 3, 8-bit", GreyPicture(0, 3, 8, {}), {0x03, 0x00, 0x03, 0x02}},
        {"5 x 0, 4-bit", GreyPicture(5, 0, 4, {}), {0x02, 0x30, 0x02}},
        {"0 x 0, 1-bit", GreyPicture(0, 0, 1, {}), {0x01, 0x2C}},
    };
    for (const DataCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ImageData(c.picture), c.data);
    }
}

TEST_F(LzwEncoderTest, ImageWithoutPixelsReadsNoRowsAndReportsNothing) {
    // Rows are declared but the block ends after the colour table: a pixel read would fall
    // outside it (the sanitizer build sees that).
    DibPicture picture = GreyPicture(0, 40, 8, {});
    HGLOBAL dib = MakeDib(picture);
    StartRecordingProgress();
    SaveOptions args = {};
    args.progressContext = 1;
    int result = 0;
    SaveToMemory(dib, args, &result);
    GlobalFree(dib);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(RecordedProgress().empty());
}

TEST_F(LzwEncoderTest, OneProgressReportPerRowButTheLast) {
    struct ProgressCase {
        int height;
        int interlaced;
        uint32_t mode;
        int32_t progressTotal;
    };
    const ProgressCase cases[] = {
        {1, 0, WRITE_SINGLE, 0}, {2, 0, WRITE_SINGLE, 99},        {9, 0, WRITE_SINGLE, 0},
        {9, 1, WRITE_SINGLE, 0}, {5, 1, WRITE_FIRST_FRAME, 1234},
    };
    for (const ProgressCase& c : cases) {
        SCOPED_TRACE("height " + std::to_string(c.height) + (c.interlaced ? ", interlaced" : ""));
        HGLOBAL dib = MakeDib(GreyPicture(3, c.height, 8, RandomRows(3, c.height, 256, 1)));
        SaveOptions args = {};
        args.interlaced = c.interlaced;
        args.mode = c.mode;
        args.progressTotal = c.progressTotal;
        args.progressContext = 0xABCDEF0123ull;
        StartRecordingProgress();
        int result = 0;
        SaveToMemory(dib, args, &result);
        GlobalFree(dib);
        EXPECT_EQ(result, 1);
        int total = c.mode == WRITE_SINGLE ? c.height : c.progressTotal;
        std::vector<ProgressReport> expected;
        for (int i = 1; i < c.height; i++) expected.push_back({i, total, args.progressContext});
        EXPECT_EQ(RecordedProgress(), expected);
    }
}

// The codes of a saved image, with the widths they were read at.
std::vector<LzwCode> CodesOf(const Bytes& stream, GifLayout* layout) {
    *layout = WalkGif(stream);
    EXPECT_TRUE(layout->ok) << layout->error;
    if (layout->images.empty()) return {};
    const GifImage& image = layout->images[0];
    return ReadLzwCodes(Joined(image.subBlocks), image.minCodeSize);
}

TEST_F(LzwEncoderTest, FullTableWritesAClearCodeAndStartsAgain) {
    struct FillCase {
        const char* name;
        int bitCount;
        int width, height, colours;
    };
    const FillCase cases[] = {
        {"8-bit noise", 8, 256, 256, 200},
        {"4-bit noise", 4, 512, 256, 16},
        {"1-bit noise", 1, 512, 512, 2},
    };
    for (const FillCase& c : cases) {
        SCOPED_TRACE(c.name);
        IndexRows rows = RandomRows(c.width, c.height, c.colours, 11);
        HGLOBAL dib = MakeDib(GreyPicture(c.width, c.height, c.bitCount, rows));
        Bytes stream = SaveToMemory(dib, SaveOptions());
        GlobalFree(dib);
        GifLayout layout;
        std::vector<LzwCode> codes = CodesOf(stream, &layout);
        const int minCodeSize = c.bitCount == 1 ? 2 : c.bitCount;
        const int clear = 1 << minCodeSize;
        ASSERT_GE(codes.size(), 2u);
        EXPECT_EQ(codes[0].code, clear);
        EXPECT_EQ(codes[0].width, minCodeSize + 1);
        EXPECT_EQ(codes.back().code, clear + 1);
        std::vector<size_t> clears;
        for (size_t i = 1; i < codes.size(); i++) {
            if (codes[i].code == clear) clears.push_back(i);
        }
        ASSERT_GE(clears.size(), 2u) << "the image should fill the table more than once";
        size_t previous = 0;
        for (size_t at : clears) {
            SCOPED_TRACE("clear code at " + std::to_string(at));
            // A generation assigns clear + 2 .. 4095; the miss after that writes its prefix
            // and the clear code, both 12 bits wide; the next code is narrow again.
            EXPECT_EQ(at - previous - 1, (size_t)(4096 - (clear + 2) + 1));
            EXPECT_EQ(codes[at - 1].width, 12);
            EXPECT_EQ(codes[at].width, 12);
            ASSERT_LT(at + 1, codes.size());
            EXPECT_EQ(codes[at + 1].width, minCodeSize + 1);
            previous = at;
        }
        std::vector<uint8_t> pixels;
        ASSERT_EQ(DecodeLzwCodes(codes, minCodeSize, &pixels), (int64_t)c.width * c.height);
        std::vector<uint8_t> expected;
        for (const auto& row : rows) expected.insert(expected.end(), row.begin(), row.end());
        EXPECT_EQ(pixels, expected);
        DecodedGif read = ReadBack(stream);
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_EQ(read.frames.at(0).rows, rows);
    }
}

TEST_F(LzwEncoderTest, CodeWidthGrowsAfterTheCodeThatFillsAWidth) {
    // 2 x 2 1-bit: clear, 0, 1, 1 at 3 bits; then 0 and the end code at 4 bits.
    HGLOBAL dib = MakeDib(GreyPicture(2, 2, 1, {{0, 1}, {1, 0}}));
    Bytes stream = SaveToMemory(dib, SaveOptions());
    GlobalFree(dib);
    GifLayout layout;
    std::vector<LzwCode> codes = CodesOf(stream, &layout);
    std::vector<std::pair<int, int>> seen;
    for (const LzwCode& code : codes) seen.push_back({code.code, code.width});
    EXPECT_EQ(seen,
              (std::vector<std::pair<int, int>>{{4, 3}, {0, 3}, {1, 3}, {1, 3}, {0, 4}, {5, 4}}));
}

TEST_F(LzwEncoderTest, SubBlocksOfALargeImageAreFullButTheLast) {
    IndexRows rows = RandomRows(300, 200, 256, 3);
    HGLOBAL dib = MakeDib(GreyPicture(300, 200, 8, rows));
    Bytes stream = SaveToMemory(dib, SaveOptions());
    GlobalFree(dib);
    GifLayout layout = WalkGif(stream);
    ASSERT_TRUE(layout.ok) << layout.error;
    const std::vector<Bytes>& blocks = layout.images.at(0).subBlocks;
    ASSERT_GT(blocks.size(), 100u);
    for (size_t i = 0; i + 1 < blocks.size(); i++) ASSERT_EQ(blocks[i].size(), 254u) << i;
    EXPECT_GE(blocks.back().size(), 1u);
    EXPECT_LE(blocks.back().size(), 254u);
    DecodedGif read = ReadBack(stream);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.frames.at(0).rows, rows);
}

TEST_F(LzwEncoderTest, RowsFitTheBuffersSizedByTheirWidth) {
    // Random pixels end a string at almost every pixel, in 12-bit codes once the table has grown,
    // with a clear code within the wider rows: the most data a row of the width makes, in a buffer
    // sized by the width. 1- and 4-bit rows are unpacked into one as well, whose last byte unpacks
    // beyond the row. A write past either shows in its guard bytes (checked at teardown).
    struct WidthCase {
        int width, height, bitCount;
    };
    const WidthCase cases[] = {
        {1, 300, 8},  {2, 300, 8},  {7, 700, 8},  {169, 40, 8},  {170, 40, 8}, {3836, 3, 8},
        {3837, 3, 8}, {3839, 3, 8}, {7675, 3, 8}, {11515, 6, 8}, {3837, 3, 4}, {8181, 3, 1},
        {1, 20, 4},   {7, 20, 4},   {8, 20, 4},   {9, 20, 4},    {1, 20, 1},   {7, 20, 1},
        {8, 20, 1},   {9, 20, 1},   {15, 20, 1},
    };
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + ", " +
                     std::to_string(c.bitCount) + "-bit");
        IndexRows rows = RandomRows(c.width, c.height, 1 << c.bitCount, (uint32_t)c.width);
        HGLOBAL dib = MakeDib(GreyPicture(c.width, c.height, c.bitCount, rows));
        Bytes stream = SaveToMemory(dib, SaveOptions());
        GlobalFree(dib);
        DecodedGif read = ReadBack(stream);
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_EQ(read.frames.at(0).rows, rows);
    }
}

TEST_F(LzwEncoderTest, UniformAndRepetitiveImagesDecode) {
    // Pixel 0 after code 0 is the key 0, the one key that sits in slot 0.
    struct PatternCase {
        const char* name;
        int bitCount;
        int width, height;
        IndexRows rows;
    };
    IndexRows stripes(100, std::vector<uint8_t>(130));
    for (int y = 0; y < 100; y++) {
        for (int x = 0; x < 130; x++) stripes[y][x] = (uint8_t)((x / 3 + y) % 7 == 0 ? 0 : x % 5);
    }
    const PatternCase cases[] = {
        {"8-bit all 0", 8, 700, 500, IndexRows(500, std::vector<uint8_t>(700, 0))},
        {"8-bit all 255", 8, 333, 333, IndexRows(333, std::vector<uint8_t>(333, 255))},
        {"1-bit all 1", 1, 1001, 300, IndexRows(300, std::vector<uint8_t>(1001, 1))},
        {"8-bit stripes", 8, 130, 100, stripes},
        {"4-bit stripes", 4, 130, 100, stripes},
    };
    for (const PatternCase& c : cases) {
        SCOPED_TRACE(c.name);
        HGLOBAL dib = MakeDib(GreyPicture(c.width, c.height, c.bitCount, c.rows));
        Bytes stream = SaveToMemory(dib, SaveOptions());
        GlobalFree(dib);
        DecodedGif read = ReadBack(stream);
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_EQ(read.frames.at(0).rows, c.rows);
    }
}

TEST_F(LzwEncoderTest, AStringTableWithoutAnEmptySlotFailsRatherThanProbesForEver) {
    // Every slot of the 8-bit table taken by strings of pixel 255, which the image does not have:
    // no probe meets its string or an empty slot.
    HGLOBAL dib = MakeDib(GreyPicture(16, 2, 8, RandomRows(16, 2, 255, 5)));
    EncoderState state = {};
    state.header = (BITMAPINFOHEADER*)GlobalLock(dib);
    ASSERT_NE(state.header, nullptr);
    state.width = 16;
    state.height = 2;
    ASSERT_EQ(AllocEncoderBuffers(&state), 1);
    for (uint32_t slot = 0; slot <= state.stringMask; slot++) {
        state.strings[slot] = 0xFF000000u | slot;
    }
    static const uint8_t pixels[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    state.topRow = pixels;
    state.rowStep = 16;
    state.progressTotal = 2;
    state.remainingPixels = 32;
    state.initCodeSize = 9;
    state.output = DataFileCreateOpenEx(nullptr);
    ASSERT_NE(state.output, nullptr);
    EXPECT_THROW(CompressImageData(&state), GifWriteError);
    DataFileCloseEx(state.output, nullptr);
    FreeEncoderBuffers(&state);
    GlobalUnlock(dib);
    GlobalFree(dib);
}

}  // namespace
