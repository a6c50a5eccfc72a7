// Tests of the row writer: how one row of indices is packed into a DIB row at 1, 4 and 8 bits,
// alone or composed over what is there, what is clipped, where rows land, and the plain and
// interlaced row orders, also for rows handed over after the image is complete.
#include <stdint.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "row_writer.h"
#include "source_buffer.h"
#include "test_support.h"

namespace {

// A DIB held by the test between guard bytes, its bytes set to a fill value, and a context
// pointed at it; every write is checked to have stayed inside the DIB.
class RowWriterTest : public LeakCheckedTest {
protected:
    ReaderContext context;
    BITMAPINFOHEADER header;
    GuardedBytes bytes;

    void UseDib(int bitCount, int stride, int rows, uint8_t fill) {
        memset(&context, 0, sizeof context);
        memset(&header, 0, sizeof header);
        header.biSize = 40;
        header.biHeight = rows;
        header.biBitCount = (WORD)bitCount;
        bytes.Assign((size_t)stride * (size_t)rows, fill);
        context.header = &header;
        context.bits = bytes.data();
        context.stride = stride;
    }

    // The image's placement: rows of imageHeight, row r going to DIB row canvasHeight-1-top-r.
    void Place(int imageHeight, int left, int top, int canvasHeight) {
        context.imageHeight = (uint16_t)imageHeight;
        context.left = left;
        context.top = top;
        context.canvasHeight = canvasHeight;
    }

    std::vector<uint8_t> DibRow(int d) const {
        const uint8_t* start = bytes.data() + (size_t)d * (size_t)context.stride;
        return std::vector<uint8_t>(start, start + context.stride);
    }

    void Write(const std::vector<uint8_t>& pixels, int interlaced = 0, int transparentIndex = -1,
               int compose = 0) {
        WriteDecodedRow(pixels.data(), (int)pixels.size(), interlaced, &context, transparentIndex,
                        compose);
        ASSERT_TRUE(bytes.GuardsIntact()) << "a row written outside the DIB";
    }
};

struct PackCase {
    const char* name;
    int bitCount;
    int left;
    int compose;
    int transparentIndex;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> expected;  // the DIB row, 4 bytes wide, over bytes of 0xEE
};

// clang-format off
const PackCase PACK_CASES[] = {
    {"8 bits composed keeps the canvas under the transparent index", 8, 1, 1, 2, {1, 2, 3},
     {0xEE, 0x01, 0xEE, 0x03}},
    {"8 bits composed without a transparent index writes every pixel", 8, 0, 1, -1, {1, 2, 3, 4},
     {0x01, 0x02, 0x03, 0x04}},
    {"8 bits alone copies, transparent index or not", 8, 1, 0, 2, {1, 2}, {0xEE, 0x01, 0x02, 0xEE}},
    {"8 bits clipped at the end of the DIB row", 8, 2, 0, -1, {1, 2, 3, 4},
     {0xEE, 0xEE, 0x01, 0x02}},
    {"8 bits starting beyond the DIB row writes nothing", 8, 4, 1, -1, {1, 2},
     {0xEE, 0xEE, 0xEE, 0xEE}},
    {"any other bit count packs as 8 bits", 24, 0, 0, -1, {7, 8}, {0x07, 0x08, 0xEE, 0xEE}},
    {"4 bits alone fill the last byte's low nibble with 0", 4, 0, 0, -1, {1, 2, 3},
     {0x12, 0x30, 0xEE, 0xEE}},
    // The row starts at byte floor(left / 2): pixels land in columns 2, 3 and 4.
    {"4 bits at an odd left start a column early", 4, 3, 0, -1, {1, 2, 3},
     {0xEE, 0x12, 0x30, 0xEE}},
    {"4 bits composed keep the nibbles of transparent pixels", 4, 0, 1, 2, {1, 2, 3, 4},
     {0x1E, 0x34, 0xEE, 0xEE}},
    {"4 bits composed leave the low nibble after an odd row", 4, 0, 1, 2, {1, 2, 3},
     {0x1E, 0x3E, 0xEE, 0xEE}},
    {"4 bits keep the low 4 bits; index 16 matches no pixel", 4, 0, 1, 16, {0x11, 0x12, 0x10},
     {0x12, 0x0E, 0xEE, 0xEE}},
    {"4 bits with transparent index -1 match no pixel", 4, 0, 1, -1, {0, 0xF},
     {0x0F, 0xEE, 0xEE, 0xEE}},
    // A pixel's value at 4 bits is its low nibble, and that is what meets the index.
    {"4 bits compare the low nibble with the transparent index", 4, 0, 1, 2, {0x12, 0x01},
     {0xE1, 0xEE, 0xEE, 0xEE}},
    {"4 bits clipped at the end of the DIB row", 4, 6, 0, -1, {1, 2, 3}, {0xEE, 0xEE, 0xEE, 0x12}},
    {"1 bit packs from the top bit, last byte padded with 0", 1, 0, 0, -1,
     {1, 0, 1, 1, 0, 0, 1, 0, 1}, {0xB2, 0x80, 0xEE, 0xEE}},
    {"1 bit writes every pixel even when composed", 1, 0, 1, 1, {1, 0, 1, 1, 0, 0, 1, 0, 1},
     {0xB2, 0x80, 0xEE, 0xEE}},
    {"1 bit keeps the lowest bit", 1, 0, 0, -1, {3, 2, 0xFF}, {0xA0, 0xEE, 0xEE, 0xEE}},
    // The row starts at byte floor(left / 8): column 8 for a left of 9.
    {"1 bit starts at the byte that holds left", 1, 9, 0, -1, {1}, {0xEE, 0x80, 0xEE, 0xEE}},
    {"1 bit clipped at the end of the DIB row", 1, 24, 0, -1, {1, 0, 1, 1, 0, 0, 1, 0, 1},
     {0xEE, 0xEE, 0xEE, 0xB2}},
};
// clang-format on

class PackCaseTest : public RowWriterTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(PackCaseTest, WritesExactlyTheBytesOfTheRow) {
    const PackCase& c = GetParam();
    // Three DIB rows; the image row goes to the middle one, so that a write past its end would
    // show in the row above it in memory.
    UseDib(c.bitCount, 4, 3, 0xEE);
    Place(1, c.left, 0, 2);
    Write(c.pixels, 0, c.transparentIndex, c.compose);
    EXPECT_EQ(DibRow(1), c.expected);
    EXPECT_EQ(DibRow(0), std::vector<uint8_t>(4, 0xEE));
    EXPECT_EQ(DibRow(2), std::vector<uint8_t>(4, 0xEE));
    EXPECT_EQ(context.row, 1u);
    EXPECT_EQ(context.rowsDone, 1u);
}

INSTANTIATE_TEST_SUITE_P(Packing, PackCaseTest, ::testing::ValuesIn(PACK_CASES),
                         [](const ::testing::TestParamInfo<PackCase>& test) {
                             return TestNameOf(test.param.name);
                         });

// On a canvas still all zeros the transparent pixels place the 0 they would keep, without reading
// the DIB: the same bytes as composing over those zeros, for rows shorter than, as long as and
// longer than one step of 16 pixels, placed at the left, inside and clipped on either side.
TEST_F(RowWriterTest, ComposingOntoTheZeroCanvasPlacesWhatComposingOverZerosKeeps) {
    std::mt19937 random(3);
    for (int count : {1, 15, 16, 17, 40, 100}) {
        for (int left : {0, 3, -5, 90}) {
            SCOPED_TRACE(std::to_string(count) + " pixels at column " + std::to_string(left));
            std::vector<uint8_t> pixels((size_t)count);
            for (auto& pixel : pixels) pixel = (uint8_t)(random() % 4);
            std::vector<uint8_t> rows[2];
            for (int zero = 0; zero < 2; zero++) {
                UseDib(8, 100, 3, 0);
                Place(1, left, 0, 2);
                context.canvasZero = zero;
                Write(pixels, 0, 2, 1);
                rows[zero] = DibRow(1);
                EXPECT_EQ(DibRow(0), std::vector<uint8_t>(100, 0));
                EXPECT_EQ(DibRow(2), std::vector<uint8_t>(100, 0));
            }
            EXPECT_EQ(rows[1], rows[0]);
        }
    }
}

TEST_F(RowWriterTest, ImageRowZeroLandsHighestInThePlacedRectangle) {
    UseDib(8, 4, 3, 0);
    Place(3, 0, 0, 3);
    for (uint8_t v : {1, 2, 3}) Write({v});
    // Bottom-up: the image's last row comes first in memory.
    EXPECT_EQ(DibRow(0)[0], 3);
    EXPECT_EQ(DibRow(1)[0], 2);
    EXPECT_EQ(DibRow(2)[0], 1);
}

TEST_F(RowWriterTest, CanvasPlacementCountsRowsFromTheTop) {
    UseDib(8, 4, 4, 0);
    Place(2, 1, 1, 4);
    Write({5});
    Write({6});
    EXPECT_EQ(DibRow(2), (std::vector<uint8_t>{0, 5, 0, 0}));
    EXPECT_EQ(DibRow(1), (std::vector<uint8_t>{0, 6, 0, 0}));
}

TEST_F(RowWriterTest, RowsOutsideTheDibAreClippedButCounted) {
    // canvasHeight beyond the DIB's rows: the first rows would land above it.
    UseDib(8, 4, 2, 0xEE);
    Place(4, 0, 0, 4);
    for (uint8_t v : {1, 2, 3, 4}) Write({v});
    EXPECT_EQ(DibRow(1)[0], 3);
    EXPECT_EQ(DibRow(0)[0], 4);
    EXPECT_EQ(context.rowsDone, 4u);
    // An image reaching below the canvas: its lower rows would land below row 0.
    UseDib(8, 4, 2, 0xEE);
    Place(4, 0, 1, 2);
    for (uint8_t v : {1, 2, 3, 4}) Write({v});
    EXPECT_EQ(DibRow(0), (std::vector<uint8_t>{1, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(DibRow(1), std::vector<uint8_t>(4, 0xEE));
    EXPECT_EQ(context.rowsDone, 4u);
    EXPECT_EQ(context.row, 4u);
}

TEST_F(RowWriterTest, DibWithoutPixelBytesTakesNothing) {
    UseDib(8, 0, 0, 0);
    Place(2, 0, 0, 2);
    Write({1, 2});
    Write({3, 4});
    EXPECT_EQ(context.rowsDone, 2u);
    UseDib(4, 0, 3, 0);
    Place(2, 3, 0, 3);
    Write({1, 2});
    EXPECT_EQ(context.rowsDone, 1u);
}

struct OrderCase {
    int imageHeight;
    int interlaced;
    std::vector<int> rows;  // image rows the rows handed over go to, in turn
};

// clang-format off
const OrderCase ORDER_CASES[] = {
    {10, 1, {0, 8, 4, 2, 6, 1, 3, 5, 7, 9}},
    {3, 1, {0, 2, 1}},
    {2, 1, {0, 1}},
    {4, 1, {0, 2, 1, 3}},
    {1, 1, {0}},
    {5, 1, {0, 4, 2, 1, 3}},
    {9, 1, {0, 8, 4, 2, 6, 1, 3, 5, 7}},
    {0, 1, {}},
    {4, 0, {0, 1, 2, 3}},
    {0, 0, {}},
};
// clang-format on

class OrderCaseTest : public RowWriterTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OrderCaseTest, PlacesRowsInTurnAndNothingAfterTheLast) {
    const OrderCase& c = GetParam();
    int rows = c.imageHeight > 0 ? c.imageHeight : 1;
    UseDib(8, 4, rows, 0);
    Place(c.imageHeight, 0, 0, rows);
    // Row k handed over carries the value k + 1; three more come after the image is complete.
    int handed = (int)c.rows.size() + 3;
    for (int k = 0; k < handed; k++) Write({(uint8_t)(k + 1)}, c.interlaced);
    std::vector<int> expected(rows, 0);
    for (size_t k = 0; k < c.rows.size(); k++) expected[c.rows[k]] = (int)k + 1;
    std::vector<int> placed;
    for (int r = 0; r < rows; r++) placed.push_back(DibRow(rows - 1 - r).at(0));
    EXPECT_EQ(placed, expected);
    EXPECT_EQ(context.rowsDone, (uint32_t)handed);
    EXPECT_GE(context.row, (uint32_t)c.imageHeight);
}

INSTANTIATE_TEST_SUITE_P(Orders, OrderCaseTest, ::testing::ValuesIn(ORDER_CASES));

TEST_F(RowWriterTest, TallestInterlacedImageEndsPassZeroAtItsLastMultipleOfEight) {
    UseDib(8, 4, 65535, 0);
    Place(65535, 0, 0, 65535);
    for (uint32_t k = 0; k < 8192; k++) {
        ASSERT_EQ(context.row, 8 * k);
        Write({1}, 1);
    }
    EXPECT_EQ(context.interlacePass, 1);
    EXPECT_EQ(context.row, 4u);
    EXPECT_EQ(DibRow(65535 - 1 - 65528)[0], 1);
}

TEST_F(RowWriterTest, RowNeverComesBackIntoTheImage) {
    for (int interlaced : {0, 1}) {
        UseDib(8, 4, 10, 0);
        Place(10, 0, 0, 10);
        for (int k = 0; k < 10; k++) Write({1}, interlaced);
        std::vector<uint8_t> complete = bytes.Contents();
        // Far more than 65536 surplus rows: none of them lands.
        for (int k = 0; k < 70000; k++) Write({2}, interlaced);
        EXPECT_EQ(bytes.Contents(), complete) << interlaced;
        EXPECT_EQ(context.rowsDone, 70010u);
        EXPECT_GE(context.row, 10u);
    }
}

}  // namespace
