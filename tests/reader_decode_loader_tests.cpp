// Tests of the frame loader over hand-made streams: which frames stand alone and which are
// composed on the canvas, the DIB's depth and colour table, progress and cancel, the block walk's
// leniencies, streams cut short, and every allocation and lock of a load made to fail in turn.
#include <stdint.h>
#include <string.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "frame_loader.h"
#include "gifplugin.h"
#include "host_api.h"
#include "reader_decode_builders.h"
#include "test_support.h"
#include "ws_controls.h"

namespace {

// Builds GIF byte streams from small blocks, hands them to LoadGifFrame and compares the returned
// DIB with expected index rows, colours and progress lines. Palette and PixelData make the colour
// tables and image data, and FrameLoaderTest::Load does the round trip through global memory and
// unpacks the result into a Frame. The entry point _QVGifFileLoad is called directly where the
// host status after a load matters. Progress recording, cancel requests and injected faults are
// state kept outside the fixture, so a test must arm them before the load they are meant for.
// Pixel rows are written top row first throughout, whatever their order in the DIB.
typedef std::vector<std::vector<uint8_t>> Rows;

// The GIF trailer byte, which ends the block walk. Some streams leave it out on purpose, and one
// hides the same value inside a sub-block.
const Bytes TRAILER = {0x3B};
const int RESOLUTION_1 = 0x00;  // screen flags: colour resolution 1 bit
// Bits 4 to 6 of the flags hold the colour resolution less one: 0x10 gives 1 + 1 = 2 bits, 0x70
// gives 7 + 1 = 8. The low three bits are the global table's size field, which one depth case sets
// by hand.
const int RESOLUTION_2 = 0x10;
const int RESOLUTION_8 = 0x70;

// At file scope because the recorder is given its address in SetUp. Load does not empty it, so a
// test that compares the whole list makes a single load.
std::vector<std::string> progressLines;

// Entry i is seed * (i + 1) cut to 24 bits: the default seed gives 0x102030, 0x204060 and so on,
// and entry 15 wraps to 0x020300. With one seed a short palette is the start of every longer one,
// which the tests on agreeing tables rely on.
std::vector<uint32_t> Palette(int entries, uint32_t seed = 0x102030) {
    std::vector<uint32_t> colours;
    for (int i = 0; i < entries; i++) colours.push_back((seed * (uint32_t)(i + 1)) & 0xFFFFFF);
    return colours;
}

// Image data coding the pixels (top row first) one root code each, between a clear and an end
// code.
Bytes PixelData(int minCodeSize, const Rows& rows) {
    // Pixel values must stay below 1 << minCodeSize, or they would be read as the clear code, the
    // end code or a string. For size 2 and pixels 1, 0 the codes are 4, 1, 0, 5.
    std::vector<int> codes = {1 << minCodeSize};
    for (const auto& row : rows) codes.insert(codes.end(), row.begin(), row.end());
    codes.push_back((1 << minCodeSize) + 1);
    return ImageData(minCodeSize, codes, 255);
}

// The defaults are what a failed load yields: loaded stays false and the pixels stay empty. The
// raw header is kept beside the unpacked pixels for fields such as biClrUsed and biSizeImage that
// the tests check as stored.
struct Frame {
    bool loaded = false;
    BITMAPINFOHEADER header{};
    DibPixels dib;
};

class FrameLoaderTest : public LeakCheckedTest {
protected:
    void SetUp() override {
        // The override replaces the base class's SetUp, so its preparation runs only because it is
        // called here.
        LeakCheckedTest::SetUp();
        RecordProgressInto(&progressLines);
    }

    // Returns an empty Frame when the loader gives null, so tests expecting failure look only at
    // loaded. Any DIB that does come back is checked and freed here, even when the caller ignores
    // the result.
    Frame Load(const Bytes& gif, int frameIndex, uint64_t progressContext = 0) {
        Frame frame;
        HGLOBAL stream = MakeMemoryBlock(gif);
        // Taken before the load, so that only damage done during this load makes the comparison
        // below fail.
        int damaged = DamagedGlobalBlocks();
        HGLOBAL dib = LoadGifFrame(nullptr, stream, frameIndex, progressContext);
        EXPECT_EQ(DamagedGlobalBlocks(), damaged) << "the load wrote beyond a block's end";
        // The stream goes before the DIB is looked at, so the DIB must hold everything it needs by
        // itself.
        GlobalFree(stream);
        if (!dib) return frame;
        Bytes bytes = ReadMemoryBlock(dib);
        // An EXPECT, since the ASSERT macros return without a value and cannot be used in a
        // function that returns a Frame.
        EXPECT_GE(bytes.size(), 40u);
        memcpy(&frame.header, bytes.data(), 40);
        frame.loaded = ReadPackedDib(dib, &frame.dib);
        EXPECT_TRUE(frame.loaded);
        // Handed over unlocked: the caller can free it at once.
        EXPECT_EQ(GlobalFree(dib), nullptr);
        return frame;
    }
};

// Three images on a 4x4 screen, as an animation of the three disposals the loader tells apart.
// With lastTable, image 2 brings a table of its own, and frame 2 is drawn in each image's colours.
Bytes ThreeImages(const std::vector<uint32_t>& lastTable = {}) {
    // Image 0 has disposal 1 and transparent index 3 and is composed on the canvas; image 1 has
    // disposal 2 and stands alone at 2x2; image 2 has disposal 1, transparent index 0 and sits at
    // column 2 of the top row. Each leaves a different mark on the expected rows below.
    return Concat(
        {GifHeader("GIF89a", 4, 4, RESOLUTION_2, Palette(4)), GraphicControl(1, 3),
         ImageBlock(0, 0, 4, 4, false, {},
                    PixelData(2, {{0, 1, 2, 3}, {3, 3, 1, 1}, {2, 2, 3, 0}, {1, 0, 3, 2}})),
         GraphicControl(2, -1), ImageBlock(1, 1, 2, 2, false, {}, PixelData(2, {{1, 2}, {2, 1}})),
         GraphicControl(1, 0),
         ImageBlock(2, 0, 2, 2, false, lastTable, PixelData(2, {{0, 2}, {3, 0}})), TRAILER});
}

TEST_F(FrameLoaderTest, ComposedFrameIsTheCanvasWithTransparentPixelsAtZero) {
    Frame frame = Load(ThreeImages(), 0);
    ASSERT_TRUE(frame.loaded);
    EXPECT_EQ(frame.dib.width, 4);
    EXPECT_EQ(frame.dib.height, 4);
    EXPECT_EQ(frame.dib.bitCount, 4);
    EXPECT_EQ(frame.dib.colours, Palette(4));
    // Wherever image 0 has its transparent index 3 the canvas shows through, and it starts as
    // zeros: the top row 0, 1, 2, 3 becomes 0, 1, 2, 0.
    EXPECT_EQ(frame.dib.rowsFromTop,
              (Rows{{0, 1, 2, 0}, {0, 0, 1, 1}, {2, 2, 0, 0}, {1, 0, 0, 2}}));
    EXPECT_EQ(progressLines,
              (std::vector<std::string>{"progress 2 4", "progress 3 4", "progress 4 4"}));
}

TEST_F(FrameLoaderTest, FrameThatStandsAloneIsDrawnAfterTheComposedOnesBeforeIt) {
    Frame frame = Load(ThreeImages(), 1);
    ASSERT_TRUE(frame.loaded);
    EXPECT_EQ(frame.dib.width, 2);
    EXPECT_EQ(frame.dib.height, 2);
    // The DIB has the image's own 2x2 size, not the screen's, and nothing of image 0 shows in it.
    EXPECT_EQ(frame.dib.rowsFromTop, (Rows{{1, 2}, {2, 1}}));
    // Image 0 is decoded onto a canvas on the way, which is then released.
    EXPECT_EQ(progressLines, (std::vector<std::string>{"progress 2 4", "progress 3 4",
                                                       "progress 4 4", "progress 2 2"}));
}

TEST_F(FrameLoaderTest, LaterComposedFrameHoldsEveryComposedImageBeforeIt) {
    Frame frame = Load(ThreeImages(), 2);
    ASSERT_TRUE(frame.loaded);
    // Image 2 covers columns 2 and 3 of the top two rows with 0, 2 and 3, 0. Its zeros are
    // transparent, so the canvas keeps 2 in the top row and 1 in the second. Image 1's pixels
    // appear nowhere: it was not composed.
    EXPECT_EQ(frame.dib.rowsFromTop,
              (Rows{{0, 1, 2, 2}, {0, 0, 3, 1}, {2, 2, 0, 0}, {1, 0, 0, 2}}));
    // Only images 0 and 2 report; image 1 is passed over without being decoded.
    EXPECT_EQ(progressLines, (std::vector<std::string>{"progress 2 4", "progress 3 4",
                                                       "progress 4 4", "progress 2 2"}));
}

TEST_F(FrameLoaderTest, FrameBeyondTheLastOrNegativeIsNull) {
    // The three images are frames 0 to 2, so 3 is the first index past the end.
    for (int frame : {3, -1, 1000}) EXPECT_FALSE(Load(ThreeImages(), frame).loaded) << frame;
}

// The expected depth comes from the larger of the screen's colour resolution and the bits needed
// by the table in force, rounded up to 1, 4 or 8. With 8 entries at resolution 1 that is 3 bits,
// so depth 4; with 2 entries at resolution 8 it is depth 8.
struct DepthCase {
    const char* name;
    int screenFlags;
    int globalEntries;  // 0: no global table (the flags' size field then still counts)
    int localEntries;   // 0: no local table
    int depth;
    // Zero when the table fills the depth completely, as 16 entries do at depth 4; otherwise the
    // number of entries, as for 8 entries at depth 4.
    uint32_t clrUsed;
    int tableEntries;
};

const DepthCase DEPTH_CASES[] = {
    {"4 entries at resolution 2", RESOLUTION_2, 4, 0, 4, 4, 4},
    {"2 entries at resolution 8", RESOLUTION_8, 2, 0, 8, 2, 2},
    {"2 entries at resolution 1", RESOLUTION_1, 2, 0, 1, 0, 2},
    {"8 entries at resolution 1", RESOLUTION_1, 8, 0, 4, 8, 8},
    {"16 entries at resolution 1", RESOLUTION_1, 16, 0, 4, 0, 16},
    {"32 entries at resolution 1", RESOLUTION_1, 32, 0, 8, 32, 32},
    {"256 entries at resolution 1", RESOLUTION_1, 256, 0, 8, 0, 256},
    {"a local table decides over the global one", RESOLUTION_1, 2, 256, 8, 0, 256},
    {"a small local table at resolution 8", RESOLUTION_8, 256, 4, 8, 4, 4},
    // No table at all: the global table's size field still gives the entries, all zeros.
    {"no table at all", RESOLUTION_1 | 2, 0, 0, 4, 8, 8},
};

class DepthCaseTest : public FrameLoaderTest, public ::testing::WithParamInterface<DepthCase> {};

TEST_P(DepthCaseTest, DepthAndTableFollowTheColourBitCount) {
    const DepthCase& c = GetParam();
    std::vector<uint32_t> global =
        c.globalEntries ? Palette(c.globalEntries) : std::vector<uint32_t>{};
    // Another seed than the global table's, so that taking the wrong table shows up in the colours
    // and not just in their number.
    std::vector<uint32_t> local =
        c.localEntries ? Palette(c.localEntries, 0x0A0B0C) : std::vector<uint32_t>{};
    Bytes gif =
        Concat({GifHeader("GIF89a", 4, 2, c.screenFlags, global),
                ImageBlock(0, 0, 4, 2, false, local, PixelData(2, {{0, 1, 2, 3}, {3, 2, 1, 0}})),
                TRAILER});
    Frame frame = Load(gif, 0);
    ASSERT_TRUE(frame.loaded);
    EXPECT_EQ(frame.header.biBitCount, c.depth);
    EXPECT_EQ(frame.header.biClrUsed, c.clrUsed);
    EXPECT_EQ(frame.header.biSize, 40u);
    EXPECT_EQ(frame.header.biPlanes, 1);
    EXPECT_EQ(frame.header.biCompression, 0u);
    // Rows are padded to 4 bytes: four pixels take 4, 16 or 32 bits at the three depths, each
    // rounded up to one 4-byte unit, so two rows make 8 bytes in every case.
    EXPECT_EQ(frame.header.biSizeImage, 2u * ((4u * c.depth + 31) / 32 * 4));
    // The local table wins over the global one. With neither, the DIB still has as many entries as
    // the size field says, all zero: a field of 2 gives 2 << 2 = 8.
    std::vector<uint32_t> table = c.localEntries    ? local
                                  : c.globalEntries ? global
                                                    : std::vector<uint32_t>(c.tableEntries, 0);
    EXPECT_EQ(frame.dib.colours, table);
    // The image's top row is the DIB's last in memory; the pixels keep their values at depth 1
    // only in their lowest bit.
    uint8_t mask = (uint8_t)((1 << c.depth) - 1);
    // At depth 1 the mask is 1, so indices 2 and 3 come out as 0 and 1; at depths 4 and 8 all four
    // values stay as they are.
    EXPECT_EQ(frame.dib.rowsFromTop[0],
              (std::vector<uint8_t>{0, 1, (uint8_t)(2 & mask), (uint8_t)(3 & mask)}));
}

INSTANTIATE_TEST_SUITE_P(Depths, DepthCaseTest, ::testing::ValuesIn(DEPTH_CASES));

// Frame 1 stands alone with two colours in both rounds. With disposal 1 the image before it is
// drawn on the canvas, and the 8 bits of its 256-entry table carry over to frame 1's DIB; with
// disposal 0 it is skipped and the depth stays 1. Colours and pixels are the same either way.
TEST_F(FrameLoaderTest, ComposedImageBeforeTheFrameRaisesItsDepthAndPassedOverOneDoesNot) {
    for (int disposal : {1, 0}) {
        Bytes gif = Concat({GifHeader("GIF89a", 2, 1, RESOLUTION_1, Palette(2)),
                            GraphicControl(disposal, -1),
                            ImageBlock(0, 0, 2, 1, false, Palette(256), PixelData(2, {{0, 1}})),
                            GraphicControl(0, -1),
                            ImageBlock(0, 0, 2, 1, false, {}, PixelData(2, {{1, 0}})), TRAILER});
        Frame frame = Load(gif, 1);
        ASSERT_TRUE(frame.loaded);
        EXPECT_EQ(frame.dib.bitCount, disposal == 1 ? 8 : 1) << disposal;
        EXPECT_EQ(frame.dib.colours, Palette(2));
        EXPECT_EQ(frame.dib.rowsFromTop, (Rows{{1, 0}}));
    }
}

// Both images are opaque and cover the whole canvas, so the first leaves only its effect on the
// table and none of its pixels.
TEST_F(FrameLoaderTest, CanvasKeepsItsTableOnlyWhileLaterTablesStartLikeIt) {
    struct Case {
        const char* name;
        std::vector<uint32_t> later;  // the second image's local table
        int bitCount;
        std::vector<uint32_t> colours;
        Rows rows;
    };
    // The second image's first two entries equal the canvas's two: indices are drawn as they
    // come, at depth 1 as their lowest bit. A table that does not start like the canvas's gives
    // each pixel its own colour, listed in table order, and the depth rises to hold them.
    std::vector<uint32_t> agreeing = Palette(2);
    // Another seed makes even the first two entries differ from the canvas's. The four indices
    // used, 2, 3, 254 and 255, become 0 to 3 in the DIB, and four colours no longer fit 1 bit,
    // hence depth 4.
    std::vector<uint32_t> differing = Palette(256, 0x050607);
    Case cases[] = {
        {"agreeing", agreeing, 1, Palette(2), {{0, 1, 0, 1}}},
        {"differing",
         differing,
         4,
         {differing[2], differing[3], differing[254], differing[255]},
         {{0, 1, 2, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Indices 254 and 255 are root codes only from minimum code size 8 on; for 2 and 3 size 2
        // is enough.
        int minCodeSize = c.later.size() > 2 ? 8 : 2;
        Rows pixels = c.later.size() > 2 ? Rows{{2, 3, 254, 255}} : Rows{{2, 3, 2, 3}};
        Bytes gif = Concat(
            {GifHeader("GIF89a", 4, 1, RESOLUTION_1, Palette(2)), GraphicControl(1, -1),
             ImageBlock(0, 0, 4, 1, false, {}, PixelData(2, {{1, 1, 1, 1}})), GraphicControl(1, -1),
             ImageBlock(0, 0, 4, 1, false, c.later, PixelData(minCodeSize, pixels)), TRAILER});
        Frame frame = Load(gif, 1);
        ASSERT_TRUE(frame.loaded);
        EXPECT_EQ(frame.dib.bitCount, c.bitCount);
        EXPECT_EQ(frame.dib.colours, c.colours);
        EXPECT_EQ(frame.dib.rowsFromTop, c.rows);
    }
}

TEST_F(FrameLoaderTest, ControlCarriesOverToImagesWithoutOneOfTheirOwn) {
    Bytes gif = Concat({GifHeader("GIF89a", 3, 1, RESOLUTION_8, Palette(4)), GraphicControl(1, 3),
                        ImageBlock(0, 0, 3, 1, false, {}, PixelData(2, {{1, 1, 1}})),
                        ImageBlock(0, 0, 3, 1, false, {}, PixelData(2, {{2, 3, 2}})), TRAILER});
    Frame frame = Load(gif, 1);
    ASSERT_TRUE(frame.loaded);
    // The second image has no control of its own, yet it is composed and its index 3 is
    // transparent: the middle pixel keeps the 1 of the first image.
    EXPECT_EQ(frame.dib.rowsFromTop, (Rows{{2, 1, 2}}));
}

TEST_F(FrameLoaderTest, PassedOverLocalTableLeavesTheGlobalOneToTheNextImage) {
    Bytes gif = Concat({GifHeader("GIF89a", 2, 1, RESOLUTION_1, Palette(16)),
                        ImageBlock(0, 0, 2, 1, false, Palette(4, 0x111111), PixelData(2, {{0, 1}})),
                        ImageBlock(0, 0, 2, 1, false, {}, PixelData(4, {{9, 15}})), TRAILER});
    Frame frame = Load(gif, 1);
    ASSERT_TRUE(frame.loaded);
    // The first image, without a control, is skipped along with its 4-entry table. Indices 9 and
    // 15 and depth 4 are possible only if the 16 global entries are back in force.
    EXPECT_EQ(frame.dib.bitCount, 4);
    EXPECT_EQ(frame.dib.colours, Palette(16));
    EXPECT_EQ(frame.dib.rowsFromTop, (Rows{{9, 15}}));
}

TEST_F(FrameLoaderTest, InterlacedImageComesOutInImageOrder) {
    Bytes gif = Concat({GifHeader("GIF89a", 1, 5, RESOLUTION_8, Palette(8)),
                        // Rows handed over in the order 0, 4, 2, 1, 3.
                        ImageBlock(0, 0, 1, 5, true, {}, PixelData(3, {{0}, {4}, {2}, {1}, {3}})),
                        TRAILER});
    Frame frame = Load(gif, 0);
    ASSERT_TRUE(frame.loaded);
    // Each pixel's value is its row number, so rows put back in the right places read 0 to 4
    // downwards.
    EXPECT_EQ(frame.dib.rowsFromTop, (Rows{{0}, {1}, {2}, {3}, {4}}));
}

TEST_F(FrameLoaderTest, StreamWithoutTrailerLoadsEveryFrameItHas) {
    Bytes gif =
        Concat({GifHeader("GIF89a", 2, 1, RESOLUTION_1, Palette(2)),
                ImageBlock(0, 0, 2, 1, false, {}, PixelData(2, {{1, 0}})), GraphicControl(1, -1),
                ImageBlock(0, 0, 2, 1, false, {}, PixelData(2, {{0, 1}}))});
    EXPECT_EQ(Load(gif, 0).dib.rowsFromTop, (Rows{{1, 0}}));
    // Frame 1 has disposal 1 and is composed; frame 0 has no control and stands alone, so it is
    // not under frame 1.
    EXPECT_EQ(Load(gif, 1).dib.rowsFromTop, (Rows{{0, 1}}));
    EXPECT_FALSE(Load(gif, 2).loaded);
}

TEST_F(FrameLoaderTest, SignatureMustBeExactlyOneOfTheTwo) {
    Bytes good = Concat({GifHeader("GIF87a", 2, 1, RESOLUTION_1, Palette(2)),
                         ImageBlock(0, 0, 2, 1, false, {}, PixelData(2, {{1, 0}})), TRAILER});
    EXPECT_TRUE(Load(good, 0).loaded);
    // Flipping the lowest bit gives a near miss at each of the six places, such as GIF86a from
    // GIF87a.
    for (size_t i = 0; i < 6; i++) {
        Bytes bad = good;
        bad[i] ^= 0x01;
        EXPECT_FALSE(Load(bad, 0).loaded) << i;
    }
    // The last entry has a zero byte inside, which a comparison stopping at the first zero would
    // judge by its first four characters only. memcpy copies all six bytes regardless.
    for (const char* signature : {"gif89a", "GIF89A", "GIF88a", "GIF90a", "GIF8\0a"}) {
        Bytes bad = good;
        memcpy(bad.data(), signature, 6);
        EXPECT_FALSE(Load(bad, 0).loaded) << signature;
    }
    EXPECT_FALSE(Load(Bytes{'G', 'I', 'F'}, 0).loaded);
    EXPECT_FALSE(Load(Bytes{}, 0).loaded);
}

TEST_F(FrameLoaderTest, ColourTableCutOffByTheEndOfTheStreamFailsTheLoad) {
    Bytes global = GifHeader("GIF89a", 2, 1, RESOLUTION_1, Palette(4));
    // The signature and screen descriptor take 13 bytes and the table 4 * 3 = 12, so the cuts run
    // from no table byte at all to all but the last one.
    for (size_t cut = 13; cut < global.size(); cut++) {
        EXPECT_FALSE(Load(Bytes(global.begin(), global.begin() + (long)cut), 0).loaded) << cut;
    }
    Bytes local = Concat({GifHeader("GIF89a", 2, 1, RESOLUTION_1, Palette(2)),
                          ImageBlock(0, 0, 2, 1, false, Palette(4), PixelData(2, {{1, 0}}))});
    // 13 bytes of header, 6 for the two global entries and 10 for the image descriptor with its
    // introducer: the local table starts at 29 and its 12 bytes end at 41.
    size_t tableStart = 13 + 6 + 10;
    for (size_t cut = tableStart; cut < tableStart + 12; cut++) {
        EXPECT_FALSE(Load(Bytes(local.begin(), local.begin() + (long)cut), 0).loaded) << cut;
    }
    // The whole stream has no trailer and still loads, so the failures above come from the cut
    // table alone.
    EXPECT_TRUE(Load(local, 0).loaded);
}

TEST_F(FrameLoaderTest, StreamCutAnywhereLoadsWithoutFault) {
    // Every prefix of a stream: none may read outside the stream or leak, whatever it yields.
    Bytes gif = ThreeImages();
    for (size_t cut = 0; cut < gif.size(); cut++) {
        Bytes prefix(gif.begin(), gif.begin() + (long)cut);
        // What each load yields is left open, but Load still checks for writes past a block's end
        // and that any DIB returned can be unpacked.
        for (int frame : {0, 1, 2}) Load(prefix, frame);
    }
}

TEST_F(FrameLoaderTest, BytesBetweenBlocksArePassedOverOneByOne) {
    // None of the stray values is a block introducer or the trailer. Treating 0x11 as a length and
    // jumping over 17 bytes would miss the image behind it.
    Bytes gif =
        Concat({GifHeader("GIF89a", 2, 1, RESOLUTION_1, Palette(2)), Bytes{0x00, 0x11, 0xFF},
                ImageBlock(0, 0, 2, 1, false, {}, PixelData(2, {{1, 0}})), Bytes{0x42},
                ImageBlock(0, 0, 2, 1, false, {}, PixelData(2, {{0, 1}})), TRAILER});
    EXPECT_EQ(Load(gif, 0).dib.rowsFromTop, (Rows{{1, 0}}));
    EXPECT_EQ(Load(gif, 1).dib.rowsFromTop, (Rows{{0, 1}}));
}

TEST_F(FrameLoaderTest, SubBlocksBehindTheEndCodeOfADrawnImageAreWalkedAsIntroducers) {
    // Image 0's data: its codes and end code, then a further sub-block holding a trailer byte.
    for (int disposal : {1, 0}) {
        Bytes data = PixelData(2, {{1, 0}});
        data.pop_back();  // the terminator
        // A sub-block of one byte, 0x3B, and a new terminator in place of the one just removed, so
        // the chain stays well formed.
        Bytes extra = {0x01, 0x3B, 0x00};
        data.insert(data.end(), extra.begin(), extra.end());
        Bytes gif = Concat({GifHeader("GIF89a", 2, 1, RESOLUTION_1, Palette(2)),
                            GraphicControl(disposal, -1), ImageBlock(0, 0, 2, 1, false, {}, data),
                            GraphicControl(0, -1),
                            ImageBlock(0, 0, 2, 1, false, {}, PixelData(2, {{0, 1}})), TRAILER});
        EXPECT_TRUE(Load(gif, 0).loaded);
        // Decoded, image 0 leaves its chain's tail to the walk, which meets the 0x3B; passed
        // over, its whole chain is skipped.
        EXPECT_EQ(Load(gif, 1).loaded, disposal != 1) << disposal;
    }
}

TEST_F(FrameLoaderTest, ImagesOfWidthOrHeightZeroGiveDibsWithoutPixels) {
    for (auto size : {std::pair<int, int>{0, 2}, std::pair<int, int>{2, 0}}) {
        Bytes gif =
            Concat({GifHeader("GIF89a", 2, 2, RESOLUTION_1, Palette(2)),
                    ImageBlock(0, 0, size.first, size.second, false, {}, PixelData(2, {{1, 0, 1}})),
                    TRAILER});
        Frame frame = Load(gif, 0);
        // A DIB without pixels is still a success: the header keeps both sizes as the image gives
        // them, and only biSizeImage falls to 0.
        ASSERT_TRUE(frame.loaded);
        EXPECT_EQ(frame.header.biWidth, size.first);
        EXPECT_EQ(frame.header.biHeight, size.second);
        EXPECT_EQ(frame.header.biSizeImage, 0u);
    }
}

TEST_F(FrameLoaderTest, ImageReachingPastTheScreenIsClippedToTheCanvas) {
    Bytes gif =
        Concat({GifHeader("GIF89a", 4, 2, RESOLUTION_8, Palette(4)), GraphicControl(1, -1),
                ImageBlock(2, 1, 3, 3, false, {}, PixelData(2, {{1, 2, 3}, {3, 2, 1}, {1, 1, 1}})),
                TRAILER});
    Frame frame = Load(gif, 0);
    ASSERT_TRUE(frame.loaded);
    // The 3x3 image starts at column 2 of row 1 on a 4x2 canvas, so only the first two pixels of
    // its top row, 1 and 2, land on it.
    EXPECT_EQ(frame.dib.rowsFromTop, (Rows{{0, 0, 0, 0}, {0, 0, 1, 2}}));
}

TEST_F(FrameLoaderTest, ScreenWithoutPixelsTakesComposedImagesWithoutFault) {
    for (auto screen : {std::pair<int, int>{0, 3}, std::pair<int, int>{3, 0}}) {
        for (int resolution : {RESOLUTION_1, RESOLUTION_2, RESOLUTION_8}) {
            Bytes gif = Concat(
                {GifHeader("GIF89a", screen.first, screen.second, resolution, Palette(2)),
                 GraphicControl(1, -1),
                 ImageBlock(1, 1, 9, 2, false, {}, PixelData(2, {{1, 0, 1, 1, 1, 1, 1, 1, 1}})),
                 TRAILER});
            Frame frame = Load(gif, 0);
            // The data codes 9 pixels, one of the image's two rows, and the image lies wholly off
            // the empty canvas, yet the load must succeed with a DIB of the screen's size.
            ASSERT_TRUE(frame.loaded);
            EXPECT_EQ(frame.header.biWidth, screen.first);
            EXPECT_EQ(frame.header.biHeight, screen.second);
        }
    }
}

TEST_F(FrameLoaderTest, CancelDuringDecodingFailsWithStatusOne) {
    // The second report comes while image 0 is drawn on the canvas on the way to frame 2, so a
    // cancel must end the load there too; exactly two lines show that decoding stopped at once.
    CancelProgressAt(2);
    EXPECT_FALSE(Load(ThreeImages(), 2, 9).loaded);
    EXPECT_EQ(GetLastHostStatus(), STATUS_CANCELLED);
    EXPECT_EQ(progressLines.size(), 2u);
}

int ThrowingProgress(int, int, uint64_t) { throw std::runtime_error("host callback failed"); }

TEST_F(FrameLoaderTest, AnythingThrownInsideTheLoadEndsItWithNullAndNothingHeld) {
    // Each of the three frames needs image 0 decoded first, so the exception is thrown while a
    // canvas is being drawn, whichever frame is asked for.
    SetHostProgressHook(ThrowingProgress);
    for (int frame : {0, 1, 2}) EXPECT_FALSE(Load(ThreeImages(), frame, 5).loaded) << frame;
}

TEST_F(FrameLoaderTest, BadMinimumCodeSizeOrCutDataFailsTheLoad) {
    Bytes data = PixelData(2, {{1, 0}});
    for (uint8_t size : {0, 1, 10, 12}) {
        // Overwrites the size byte in place. After the loop data still holds 12, and the stream
        // below uses it as the bad image to be passed over.
        data[0] = size;
        Bytes gif = Concat({GifHeader("GIF89a", 2, 1, RESOLUTION_1, Palette(2)),
                            ImageBlock(0, 0, 2, 1, false, {}, data), TRAILER});
        EXPECT_FALSE(Load(gif, 0).loaded) << (int)size;
    }
    // Passed over, a bad image costs nothing.
    Bytes gif = Concat({GifHeader("GIF89a", 2, 1, RESOLUTION_1, Palette(2)),
                        ImageBlock(0, 0, 2, 1, false, {}, data),
                        ImageBlock(0, 0, 2, 1, false, {}, PixelData(2, {{1, 0}})), TRAILER});
    EXPECT_TRUE(Load(gif, 1).loaded);
}

// Each allocation and then each lock of a load fails in turn, until the load gets through: every
// failed load returns null and leaves nothing allocated or locked; through the entry point the
// status stays 6. Frame 3 stands for frame 2 drawn in each image's own colours.
class FaultSweepTest : public FrameLoaderTest,
                       public ::testing::WithParamInterface<std::pair<bool, int>> {};

TEST_P(FaultSweepTest, EveryFailedAllocationOrLockReleasesEverything) {
    if (!HaveGlobalCounters()) GTEST_SKIP() << "needs the POSIX layer's fault injection";
    // The first of the pair chooses locks or allocations as the calls to fail, the second the
    // frame to load.
    bool locks = GetParam().first;
    int frameIndex = GetParam().second;
    Bytes gif = frameIndex == 3 ? ThreeImages(Palette(4, 0x0A0B0C)) : ThreeImages();
    // Index 3 only picks the stream with a local table in image 2; the loader is asked for frame
    // 2, since the stream has no frame 3.
    if (frameIndex == 3) frameIndex = 2;
    HGLOBAL stream = MakeMemoryBlock(gif);
    // Counted with the stream already allocated, so a failed load must come back to exactly this
    // number.
    int live = LiveGlobalBlocks();
    // Round 0 calls the loader directly, round 1 goes through the exported entry point, which also
    // sets the host status.
    for (int entry = 0; entry < 2; entry++) {
        // No upper bound is needed: k grows until the load makes fewer than k calls. A load with 7
        // allocations fails for k from 1 to 7 and gets through at 8.
        for (int k = 1;; k++) {
            ResetGlobalFaults();
            if (locks)
                FailGlobalLockAt(k);
            else
                FailGlobalAllocAt(k);
            HGLOBAL dib = entry ? _QVGifFileLoad(nullptr, stream, frameIndex, 3, 0, 0, 0)
                                : LoadGifFrame(nullptr, stream, frameIndex, 3);
            // Read before the reset that follows, so that the count is the one of this load.
            int calls = locks ? CountGlobalLocks() : CountGlobalAllocs();
            ResetGlobalFaults();
            if (calls < k) {
                // The fault was never reached: the load went through.
                EXPECT_NE(dib, nullptr) << k;
                GlobalFree(dib);
                // Keeps the sweep from passing with nothing tried: at least five faults must have
                // struck before the load got through.
                EXPECT_GT(k, 5);
                break;
            }
            EXPECT_EQ(dib, nullptr) << "fault at " << k;
            // Frees a DIB returned against expectation, so that it does not also upset the block
            // counts checked next.
            if (dib) GlobalFree(dib);
            EXPECT_EQ(LiveGlobalBlocks(), live) << "fault at " << k;
            EXPECT_EQ(LockedGlobalBlocks(), 0) << "fault at " << k;
            if (entry) {
                EXPECT_EQ(GetLastHostStatus(), GIF_STATUS_FAILURE) << "fault at " << k;
            }
        }
    }
    GlobalFree(stream);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultSweepTest,
    ::testing::Values(std::pair<bool, int>{false, 1}, std::pair<bool, int>{true, 1},
                      std::pair<bool, int>{false, 2}, std::pair<bool, int>{true, 2},
                      std::pair<bool, int>{false, 3}, std::pair<bool, int>{true, 3}));

TEST_F(FrameLoaderTest, EntryPointReturnsTheFrameWithStatusZero) {
    HGLOBAL stream = MakeMemoryBlock(ThreeImages());
    HGLOBAL dib = _QVGifFileLoad(nullptr, stream, 1, 0, 0, 0, 0);
    EXPECT_NE(dib, nullptr);
    EXPECT_EQ(GetLastHostStatus(), GIF_STATUS_SUCCESS);
    GlobalFree(dib);
    EXPECT_EQ(_QVGifFileLoad(nullptr, stream, 3, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastHostStatus(), GIF_STATUS_FAILURE);
    ResetHostControls();  // the host counts progress calls from here
    // The loads above have already reported progress, so without the reset the first call to
    // cancel would lie in the past.
    CancelProgressAt(1);
    EXPECT_EQ(_QVGifFileLoad(nullptr, stream, 0, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastHostStatus(), GIF_STATUS_CANCELLED);
    GlobalFree(stream);
}

}  // namespace
