// Composed frames whose later images bring tables of their own, over small hand-made
// animations: each frame against the model's replay of the images (as the tests' own reader and,
// where the build has it, giflib read them), drawn in their own colours.
#include <stdint.h>

#include <ostream>
#include <string>
#include <vector>

#include "frame_checks.h"
#include "reader_decode_builders.h"
#include "writer_support.h"

namespace {

// Small animations whose later composed images bring tables of their own, each against giflib's
// images drawn in their own colours.
struct ColourCase {
    const char* name;
    Bytes stream;
};

const int RESOLUTION_1 = 0x00;  // screen flags: colour resolution 1 bit
const int RESOLUTION_2 = 0x10;
const int RESOLUTION_8 = 0x70;
const Bytes TRAILER = {0x3B};

// Image data coding the pixels (top row first) one root code each.
Bytes PixelData(int minCodeSize, const IndexRows& rows) {
    std::vector<int> codes = {1 << minCodeSize};
    for (const auto& row : rows) codes.insert(codes.end(), row.begin(), row.end());
    codes.push_back((1 << minCodeSize) + 1);
    return ImageData(minCodeSize, codes, 255);
}

std::vector<uint32_t> Ramp(int entries, uint32_t first, uint32_t step) {
    std::vector<uint32_t> colours;
    for (int i = 0; i < entries; i++) colours.push_back((first + step * (uint32_t)i) & 0xFFFFFF);
    return colours;
}

IndexRows Counting(int width, int height, int from) {
    IndexRows rows(height, std::vector<uint8_t>(width));
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) rows[y][x] = (uint8_t)(from + y * width + x);
    return rows;
}

std::vector<ColourCase> ColourCases() {
    const uint32_t RED = 0xFF0000, GREEN = 0x00FF00, BLUE = 0x0000FF, WHITE = 0xFFFFFF;
    const std::vector<uint32_t> four = {RED, GREEN, BLUE, WHITE};
    // Encoders often pad a short table with black to a power of two.
    const std::vector<uint32_t> paddedA = {RED, GREEN, 0, 0};
    const std::vector<uint32_t> paddedB = {BLUE, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint32_t> sixteen = four;
    for (uint32_t c : Ramp(12, 0x101010, 0x0A0A0A)) sixteen.push_back(c);
    // Two tables of 256 colours, none shared: the second image's show as the nearest of the
    // first's, and two of its colours lie as near to two listed ones.
    std::vector<uint32_t> first256 = Ramp(256, 0x000000, 0x010203);
    std::vector<uint32_t> second256 = Ramp(256, 0x000001, 0x010203);
    return {
        {"later-table-bigger",
         Concat({GifHeader("GIF89a", 4, 2, RESOLUTION_2, four), GraphicControl(1, -1),
                 ImageBlock(0, 0, 4, 2, false, {}, PixelData(2, {{0, 1, 2, 3}, {3, 2, 1, 0}})),
                 ImageBlock(1, 1, 2, 1, false, sixteen, PixelData(4, {{9, 15}})), TRAILER})},
        {"two-colours-rise-to-four-bits",
         Concat({GifHeader("GIF89a", 12, 2, RESOLUTION_1, {RED, GREEN}), GraphicControl(1, -1),
                 ImageBlock(0, 0, 12, 2, false, {},
                            PixelData(2, {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                          {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}})),
                 ImageBlock(3, 0, 2, 2, false, four, PixelData(2, {{2, 3}, {3, 2}})), TRAILER})},
        {"tables-padded-with-black",
         Concat({GifHeader("GIF89a", 4, 1, RESOLUTION_2, {}), GraphicControl(1, -1),
                 ImageBlock(0, 0, 4, 1, false, paddedA, PixelData(2, {{0, 1, 2, 3}})),
                 ImageBlock(2, 0, 2, 1, false, paddedB, PixelData(3, {{0, 7}})), TRAILER})},
        {"more-than-256-colours",
         Concat({GifHeader("GIF89a", 32, 16, RESOLUTION_8, first256), GraphicControl(1, -1),
                 ImageBlock(0, 0, 32, 16, false, {},
                            PixelData(8,
                                      [] {
                                          IndexRows rows = Counting(32, 8, 0);
                                          IndexRows more = Counting(32, 8, 0);
                                          rows.insert(rows.end(), more.begin(), more.end());
                                          return rows;
                                      }())),
                 ImageBlock(0, 8, 32, 8, false, second256, PixelData(8, Counting(32, 8, 0))),
                 TRAILER})},
        // 257 colours show: the last one lies as near to entry 3 as to entry 5 of the first
        // table, and shows as entry 3.
        {"nearest-colour-tie-takes-the-lowest-index",
         Concat({GifHeader("GIF89a", 17, 16, RESOLUTION_8,
                           [] {
                               std::vector<uint32_t> table;
                               for (uint32_t i = 0; i < 256; i++)
                                   table.push_back((0x40 + (i & 15) * 8) << 16 |
                                                   (i >> 4) * 16 << 8 | 200);
                               table[3] = 0x0C0000;
                               table[5] = 0x0A0000;
                               return table;
                           }()),
                 GraphicControl(1, -1),
                 ImageBlock(0, 0, 16, 16, false, {}, PixelData(8, Counting(16, 16, 0))),
                 ImageBlock(16, 0, 1, 1, false, {0x0B0000, 0}, PixelData(2, {{0}})), TRAILER})},
        // The row writer skips sixteen wholly transparent pixels at once: a run of them, a
        // group with one pixel drawn, and a tail shorter than sixteen.
        {"transparent-runs-over-sixteen-pixels",
         Concat({GifHeader("GIF89a", 37, 1, RESOLUTION_8, {}), GraphicControl(1, -1),
                 ImageBlock(0, 0, 37, 1, false, four, PixelData(2, {std::vector<uint8_t>(37, 1)})),
                 GraphicControl(1, 0),
                 ImageBlock(0, 0, 37, 1, false, {0, RED, 0x123456, 0x654321},
                            PixelData(2,
                                      [] {
                                          std::vector<uint8_t> row(37, 0);
                                          row[16] = 2;
                                          row[31] = 3;
                                          row[33] = 1;
                                          row[36] = 2;
                                          return IndexRows{row};
                                      }())),
                 TRAILER})},
        // Nothing shows on a screen without columns; the table keeps the canvas's first colour.
        {"screen-without-pixels",
         Concat({GifHeader("GIF89a", 0, 1, RESOLUTION_2, four), GraphicControl(1, -1),
                 ImageBlock(0, 0, 1, 1, false, {}, PixelData(2, {{1}})),
                 ImageBlock(0, 0, 1, 1, false, sixteen, PixelData(4, {{9}})), TRAILER})},
        // Transparency is tested on the image's own index: at depth 4, index 17 is not the
        // transparent 1, and lies past its 4-entry table, so it shows black.
        {"transparency-across-a-table-change",
         Concat({GifHeader("GIF89a", 4, 1, RESOLUTION_2, four), GraphicControl(1, -1),
                 ImageBlock(0, 0, 4, 1, false, {}, PixelData(2, {{0, 1, 2, 3}})),
                 GraphicControl(1, 1),
                 ImageBlock(0, 0, 4, 1, false, {WHITE, BLUE, GREEN, 0x808080},
                            PixelData(5, {{1, 3, 17, 1}})),
                 GraphicControl(1, 2),
                 ImageBlock(0, 0, 4, 1, false, {}, PixelData(2, {{2, 2, 0, 2}})), TRAILER})},
    };
}

void PrintTo(const ColourCase& colourCase, std::ostream* out) { *out << colourCase.name; }

class ColourCaseTest : public LeakCheckedTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ColourCaseTest, ComposedFramesShowEachImagesOwnColours) {
    const Bytes& stream = GetParam().stream;
    DecodedGif gif = ReadBack(stream);
    ASSERT_TRUE(gif.ok) << gif.error;
    ExpectEveryFrame(gif, stream, nullptr);
}

std::string ColourCaseName(const ::testing::TestParamInfo<ColourCase>& param) {
    return TestNameOf(param.param.name);
}

INSTANTIATE_TEST_SUITE_P(Colours, ColourCaseTest, ::testing::ValuesIn(ColourCases()),
                         ColourCaseName);

}  // namespace
