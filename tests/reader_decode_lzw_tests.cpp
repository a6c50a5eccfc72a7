// White-box tests of the LZW decoder and its code reader over hand-made code streams: code sizes,
// clear and end codes, codes at and above the next free entry, a full table, data without an end
// code, where the cursor is left, progress reports and cancel, and failures of the row buffer.
#include <stdint.h>
#include <string.h>

#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "host_api.h"
#include "code_reader.h"
#include "lzw_decoder.h"
#include "lzw_table.h"
#include "source_buffer.h"
#include "reader_decode_builders.h"
#include "test_support.h"
#include "ws_controls.h"

namespace {

std::vector<std::string> progressLines;

// A decoder context over a stream held by the test, drawing into an 8-bit DIB held by the test
// between guard bytes, whose bytes start as 0xEE, so that what the decoder handed over can be
// read back and a write outside the DIB fails the call that made it.
class LzwDecoderTest : public LeakCheckedTest {
protected:
    ReaderContext context;
    Bytes stream;
    BITMAPINFOHEADER header;
    GuardedBytes pixels;
    int dibWidth = 0;
    int dibRows = 0;

    void SetUp() override {
        LeakCheckedTest::SetUp();
        memset(&context, 0, sizeof context);
        ASSERT_TRUE(AllocWorkBuffers(&context));
        RecordProgressInto(&progressLines);
        UseDib(64, 64);
    }

    void TearDown() override {
        FreeWorkBuffers(&context);
        LeakCheckedTest::TearDown();
    }

    // The stream as the source buffer holds it: the bytes, then the padding zeros.
    void UseStream(const Bytes& bytes) {
        stream = bytes;
        stream.resize(bytes.size() + SOURCE_PADDING, 0);
        context.cursor = stream.data();
        context.end = stream.data() + bytes.size();
    }

    size_t CursorOffset() const { return (size_t)(context.cursor - stream.data()); }
    // Entry code's string as the table holds it, for strings of up to 8 characters.
    Bytes ShortEntry(uint32_t code) const {
        uint32_t length = LinkWordOf(context.stringTable, code) & LINK_LENGTH_MASK;
        uint64_t tail = TailOf(context.stringTable, code);
        Bytes string;
        for (uint32_t i = 0; i < length && i < DECODE_TAIL_BYTES; i++) {
            string.push_back((uint8_t)(tail >> (8 * i)));
        }
        return string;
    }

    void UseDib(int width, int rows) {
        dibWidth = width;
        dibRows = rows;
        memset(&header, 0, sizeof header);
        header.biSize = 40;
        header.biWidth = width;
        header.biHeight = rows;
        header.biBitCount = 8;
        context.stride = (width + 3) & ~3;
        pixels.Assign((size_t)context.stride * (size_t)rows, 0xEE);
        context.header = &header;
        context.bits = pixels.data();
        context.imageHeight = (uint16_t)rows;
        context.left = 0;
        context.top = 0;
        context.canvasHeight = rows;
    }

    int Decode(int width, uint64_t progressContext = 1) {
        int result = DecodeImageData((uint16_t)width, 0, &context, progressContext, -1, 0);
        EXPECT_TRUE(pixels.GuardsIntact()) << "a row written outside the DIB";
        return result;
    }

    std::vector<uint8_t> ImageRow(int r) const {
        const uint8_t* p = pixels.data() + (size_t)(dibRows - 1 - r) * (size_t)context.stride;
        return std::vector<uint8_t>(p, p + dibWidth);
    }

    // Every pixel the placed rows hold, in image order; the unwritten tail of a final partial
    // row (still 0xEE) is left out.
    std::vector<uint8_t> HandedPixels(int width) const {
        std::vector<uint8_t> all;
        int rows = (int)context.rowsDone < dibRows ? (int)context.rowsDone : dibRows;
        for (int r = 0; r < rows; r++) {
            std::vector<uint8_t> row = ImageRow(r);
            all.insert(all.end(), row.begin(), row.begin() + width);
        }
        while (!all.empty() && all.back() == 0xEE) all.pop_back();
        return all;
    }
};

// Minimum code size 2: clear, 0, then 7, which lies past the next free entry 6 and so leaves the
// links unsure up to the next clear code; then zeros until the table holds 4096 entries, and one
// more 0, which must make no entry. Every string is zeros: 7 is read as entry 6, "0" + '0'.
std::vector<int> FullTableBehindUnsureLinks(bool clearAfter) {
    std::vector<int> codes = {4, 0, 7};
    codes.insert(codes.end(), 4096 - 7, 0);
    codes.push_back(0);
    if (clearAfter) codes.push_back(4);
    codes.insert(codes.end(), {0, 0, 5});
    return codes;
}

struct DecodeCase {
    const char* name;
    int minCodeSize;
    std::vector<int> codes;  // packed at the widths a decoder reads them with
    int width;
    int result;
    std::vector<uint8_t> pixels;  // everything handed over before the end or the failure
    uint32_t rowsHanded;
};

// clang-format off
const DecodeCase DECODE_CASES[] = {
    {"roots after a clear code", 2, {4, 0, 1, 2, 3, 5}, 64, 1, {0, 1, 2, 3}, 1},
    // clearCode is 512; roots 256 to 511 yield their low 8 bits.
    {"minimum code size 9", 9, {512, 300, 511, 256, 513}, 64, 1, {44, 255, 0}, 1},
    // 6 = "20", 7 = "02" (the width grows to 4), 8 is the next free entry: "20" + '2'.
    {"strings and a code equal to the next free entry", 2, {4, 2, 0, 6, 8, 5}, 64, 1,
     {2, 0, 2, 0, 2, 0, 2}, 1},
    {"clear codes in a row are all consumed", 2, {4, 4, 4, 3, 2, 4, 4, 1, 5}, 64, 1, {3, 2, 1}, 1},
    // The first code after a clear cannot be a table entry: it yields 0, and 6 then is "0" + '0'.
    {"first code after a clear at the first free entry or above", 2, {4, 7, 6, 5}, 64, 1,
     {0, 0, 0}, 1},
    // Decoded as if the data had opened with a clear code: 1 is a root and adds no entry, so
    // 6 = "12".
    {"data that does not open with a clear code", 2, {1, 2, 6, 5}, 64, 1, {1, 2, 1, 2}, 1},
    {"data that opens with a root above the table", 2, {7, 1, 5}, 64, 1, {0, 1}, 1},
    // 12 lies above the next free entry 8: decoded like 8, the previous string followed by its
    // first character.
    {"code above the next free entry", 2, {4, 1, 2, 3, 12, 5}, 64, 1, {1, 2, 3, 3, 3}, 1},
    {"end code first", 2, {5}, 64, 1, {}, 0},
    {"clear then end hands over the partial row", 2, {4, 1, 2, 4, 5}, 5, 1, {1, 2}, 1},
    {"rows handed over in the middle of a string", 2, {4, 2, 0, 6, 8, 5}, 3, 1,
     {2, 0, 2, 0, 2, 0, 2}, 3},
    {"rows of one pixel", 2, {4, 2, 0, 6, 8, 5}, 1, 1, {2, 0, 2, 0, 2, 0, 2}, 7},
    // 7 > nextCode makes oldCode 7, so entry 7 gets itself as prefix: an endless chain that
    // must end the decode rather than overrun the stack.
    {"self-linked entry overflows the stack", 2, {4, 1, 7, 6, 7, 5}, 1, 0, {1, 1, 1, 1, 1}, 5},
    // Without an end code the chain's terminator ends the data; here on a code boundary.
    {"no end code", 2, {4, 1, 2, 3, 0, 1, 2, 3, 1}, 64, 1, {1, 2, 3, 0, 1, 2, 3, 1}, 1},
    // 1 + 2 + 4089 + 1 pixels fill the table, 2 more follow. Rows of one pixel, so that a row
    // ends, and a report looks at the guards, after every code.
    {"full table behind unsure links, then a clear", 2, FullTableBehindUnsureLinks(true), 1, 1,
     std::vector<uint8_t>(4095, 0), 4095},
    {"full table behind unsure links to the end", 2, FullTableBehindUnsureLinks(false), 1, 1,
     std::vector<uint8_t>(4095, 0), 4095},
};
// clang-format on

// Blocks found damaged before the decode, and the report at which the progress hook found more.
int damagedBeforeDecode;
int damageSeenAtReport;

// Looks at every block's guards at each report and cancels at the first damage, so that a write
// past the string table fails its case before a later code reads what it overwrote.
int CancelAtDamage(int done, int, uint64_t) {
    if (damageSeenAtReport || DamagedGlobalBlocks() == damagedBeforeDecode) return 1;
    damageSeenAtReport = done;
    return 0;
}

// A failing case is named by its text, not by its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeCaseTest : public LzwDecoderTest,
                       public ::testing::WithParamInterface<std::pair<DecodeCase, int>> {};

TEST_P(DecodeCaseTest, HandsOverThePixelsOfTheCodes) {
    const DecodeCase& c = GetParam().first;
    int blockSize = GetParam().second;
    // Rows enough to hold every pixel of the longest case.
    UseDib(c.width, 4096 / c.width);
    UseStream(ImageData(c.minCodeSize, c.codes, blockSize));
    damagedBeforeDecode = DamagedGlobalBlocks();
    damageSeenAtReport = 0;
    SetHostProgressHook(CancelAtDamage);
    int result = Decode(c.width);
    EXPECT_EQ(damageSeenAtReport, 0) << "a block's guard was overwritten before that report";
    EXPECT_EQ(DamagedGlobalBlocks(), damagedBeforeDecode) << "the decode wrote beyond a block";
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(context.rowsDone, c.rowsHanded);
    EXPECT_EQ(HandedPixels(c.width), c.pixels);
}

std::vector<std::pair<DecodeCase, int>> AllDecodeCases() {
    std::vector<std::pair<DecodeCase, int>> all;
    for (const DecodeCase& c : DECODE_CASES) {
        // Sub-blocks of any length decode alike.
        for (int blockSize : {255, 1, 2, 3}) all.push_back({c, blockSize});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(Codes, DecodeCaseTest, ::testing::ValuesIn(AllDecodeCases()),
                         [](const ::testing::TestParamInfo<std::pair<DecodeCase, int>>& test) {
                             return TestNameOf(test.param.first.name) + "_blocks_of_" +
                                    std::to_string(test.param.second);
                         });

TEST_F(LzwDecoderTest, MinimumCodeSizeOutsideTwoToNineFailsBeforeAllocating) {
    for (int size : {0, 1, 10, 12, 255}) {
        UseStream(Bytes{(uint8_t)size, 0});
        ResetGlobalFaults();
        EXPECT_EQ(Decode(4), 0) << size;
        EXPECT_EQ(CountGlobalAllocs(), 0) << size;
        EXPECT_EQ(CursorOffset(), 1u) << "the size byte stays read";
    }
    // At end the padding zero is read as the size; beyond end there is no byte at all.
    UseStream(Bytes{});
    EXPECT_EQ(Decode(4), 0);
    context.cursor = context.end + 1;
    EXPECT_EQ(Decode(4), 0);
    EXPECT_EQ(context.cursor, context.end + 1);
}

TEST_F(LzwDecoderTest, WidthGrowsRightAfterTheEntryThatFillsIt) {
    // Minimum code size 2: entries 6 and 7 are added at 3 bits; the code that adds 7 is the last
    // one read with 3 bits. Read with 3 bits, the 2 and the end code would come out wrong.
    CodeList codes = {{4, 3}, {0, 3}, {1, 3}, {6, 3}, {2, 4}, {5, 4}};
    UseStream(Concat({Bytes{2}, ChainSubBlocks(PackCodes(codes), 255, true)}));
    EXPECT_EQ(Decode(64), 1);
    EXPECT_EQ(HandedPixels(64), (std::vector<uint8_t>{0, 1, 0, 1, 2}));
}

TEST_F(LzwDecoderTest, FullTableKeepsTwelveBitsUntilTheNextClear) {
    // 4091 roots after the clear fill entries 6 to 4095, entry 6 + k being roots k and k + 1.
    std::vector<int> roots;
    for (int k = 0; k < 4091; k++) roots.push_back((k * 7 + 3) % 4);
    std::vector<int> codes = {4};
    codes.insert(codes.end(), roots.begin(), roots.end());
    std::vector<int> tail = {4095, 6, 4, 1, 1, 5};
    codes.insert(codes.end(), tail.begin(), tail.end());
    CodeList packed = WithReadWidths(2, codes);
    // The stream is what it claims: 12 bits while full, 3 again after the clear.
    std::vector<int> tailWidths;
    for (size_t i = packed.size() - tail.size(); i < packed.size(); i++) {
        tailWidths.push_back(packed[i].second);
    }
    ASSERT_EQ(tailWidths, (std::vector<int>{12, 12, 12, 3, 3, 3}));

    UseDib(64, 128);
    UseStream(Concat({Bytes{2}, ChainSubBlocks(PackCodes(packed), 255, true)}));
    EXPECT_EQ(Decode(64), 1);
    std::vector<uint8_t> expected(roots.begin(), roots.end());
    for (int r : {roots[4089], roots[4090], roots[0], roots[1], 1, 1})
        expected.push_back((uint8_t)r);
    EXPECT_EQ(HandedPixels(64), expected);
    EXPECT_EQ(ShortEntry(6), (Bytes{1, 1})) << "the table begun again after the clear";
}

TEST_F(LzwDecoderTest, LongestStringsOfValidDataFitTheStack) {
    // Each code is the next free entry: entry k holds k - 4 zeros, up to 4091 for entry 4095.
    std::vector<int> codes = {4, 0};
    for (int k = 6; k <= 4095; k++) codes.push_back(k);
    codes.push_back(4095);
    codes.push_back(5);
    UseDib(4096, 1);
    UseStream(ImageData(2, codes, 255));
    EXPECT_EQ(Decode(4096, 0), 1);
    uint64_t total = 1 + (4091ull * 4092 / 2 - 1) + 4091;
    EXPECT_EQ(context.rowsDone, (total + 4095) / 4096);
    EXPECT_EQ(ImageRow(0), std::vector<uint8_t>(4096, 0));
}

// Where the decoder leaves the cursor, which the frame loader walks on from.
struct CursorCase {
    const char* name;
    Bytes stream;
    int result;
    size_t cursor;  // offset after the decode; SIZE_MAX for end + 1
};

// 4 (clear), 1, 5 (end) at 3 bits: two bytes.
const Bytes CLEAR_ONE_END = PackCodes({{4, 3}, {1, 3}, {5, 3}});
// 4, 1, 2 and no end code: the 7 zero bits behind them read as codes 0 (3 bits) and 0 (4 bits).
const Bytes CLEAR_ONE_TWO = PackCodes({{4, 3}, {1, 3}, {2, 3}});

// clang-format off
const CursorCase CURSOR_CASES[] = {
    {"end code in the middle of the last sub-block stops on the terminator",
     Concat({Bytes{2, 4}, CLEAR_ONE_END, Bytes{0xAA, 0xBB, 0, 0x3B}}), 1, 6},
    {"end code before further sub-blocks stops on their first length byte",
     Concat({Bytes{2, 2}, CLEAR_ONE_END, Bytes{3, 0x2C, 0x21, 0x3B, 0, 0x3B}}), 1, 4},
    {"data without end code stops just after the terminator",
     Concat({Bytes{2}, ChainSubBlocks(PackCodes(WithReadWidths(2, {4, 1, 2, 3, 0, 1, 2, 3, 1})),
                                      255, true),
             Bytes{0x2C, 0x01}}),
     1, 7},
    // 6 bits of codes, then a code cut by the terminator: dropped.
    {"terminator inside a code", Concat({Bytes{2, 1}, PackCodes({{4, 3}, {1, 3}}), Bytes{0, 0x2C}}),
     1, 4},
    // The padding zero at end is a terminator like any other.
    {"stream that ends after a complete sub-block", Concat({Bytes{2, 2}, CLEAR_ONE_TWO}), 1,
     SIZE_MAX},
    // After a failure the cursor's position is of no use: not checked.
    {"sub-block longer than the stream", Concat({Bytes{2, 5}, CLEAR_ONE_END}), 0, 0},
    {"stream that ends inside a later sub-block",
     Concat({Bytes{2, 1}, PackCodes({{4, 3}, {1, 3}}), Bytes{3, 0}}), 0, 0},
    // The second data byte is the padding zero; the length byte after it lies beyond the stream.
    {"stream that ends before the next length byte", Bytes{2, 2, 0x0C}, 0, 0},
};
// clang-format on

class CursorCaseTest : public LzwDecoderTest, public ::testing::WithParamInterface<CursorCase> {};

TEST_P(CursorCaseTest, LeavesTheCursorWhereTheWalkGoesOn) {
    const CursorCase& c = GetParam();
    UseStream(c.stream);
    EXPECT_EQ(Decode(8), c.result);
    if (!c.result) return;
    if (c.cursor == SIZE_MAX) {
        EXPECT_EQ(context.cursor, context.end + 1);
    } else {
        EXPECT_EQ(CursorOffset(), c.cursor);
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, CursorCaseTest, ::testing::ValuesIn(CURSOR_CASES));

TEST_F(LzwDecoderTest, DataWithoutEndCodeHandsOverThePartialRow) {
    UseStream(Concat({Bytes{2, 1}, PackCodes({{4, 3}, {1, 3}}), Bytes{0, 0x2C}}));
    EXPECT_EQ(Decode(8), 1);
    EXPECT_EQ(context.rowsDone, 1u);
    EXPECT_EQ(HandedPixels(8), std::vector<uint8_t>{1});
}

struct ProgressCase {
    const char* name;
    int width;
    int height;
    std::vector<int> codes;
    std::vector<std::string> reports;
};

// clang-format off
const ProgressCase PROGRESS_CASES[] = {
    // After rows 1, 2 and 3, before the next code; none after the last row.
    {"one report per completed row", 1, 4, {4, 1, 2, 3, 0, 5},
     {"progress 2 4", "progress 3 4", "progress 4 4"}},
    // 6 = "12" completes rows 3 and 4 at once.
    {"one report for a code that completes two rows", 1, 5, {4, 1, 2, 6, 3, 5},
     {"progress 2 5", "progress 3 5", "progress 5 5"}},
    // 6 = "11" completes the first row, and the end code follows: no report after the last code.
    {"no report after the last code", 2, 2, {4, 1, 6, 5}, {}},
    {"image height 0 reports with total 0", 1, 0, {4, 1, 2, 5}, {"progress 2 0"}},
    {"rows beyond the image height are reported too", 1, 1, {4, 1, 2, 3, 5},
     {"progress 2 1", "progress 3 1"}},
    {"width 0 hands over no row, so reports nothing", 0, 4, {4, 1, 2, 3, 0, 5}, {}},
    // The codes after the rows the short path completes, each of a kind it leaves to the full
    // path: the report still comes after the read, and before the code is acted on.
    {"a clear code after a row is reported before the clear", 1, 4, {4, 1, 2, 4, 3, 0, 5},
     {"progress 2 4", "progress 3 4", "progress 4 4"}},
    // 8 lies past the next free entry 7: "2" + '2', rows 3 and 4 at once.
    {"a code past the next free entry after a row", 1, 4, {4, 1, 2, 8, 5},
     {"progress 2 4", "progress 3 4"}},
    // 6 = "12" completes the second row, 7 = "21" the third; 3 begins the fourth.
    {"rows of two completed by entries", 2, 4, {4, 1, 2, 6, 7, 3, 5},
     {"progress 2 4", "progress 3 4", "progress 4 4"}},
};
// clang-format on

class ProgressCaseTest : public LzwDecoderTest,
                         public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressCaseTest, ReportsOncePerCompletedRowBeforeTheNextCode) {
    const ProgressCase& c = GetParam();
    // Sub-blocks of one byte put the end of a sub-block right behind some of the rows.
    for (int blockSize : {255, 1, 2}) {
        SCOPED_TRACE("blocks of " + std::to_string(blockSize));
        progressLines.clear();
        UseDib(c.width, c.height);
        UseStream(ImageData(2, c.codes, blockSize));
        EXPECT_EQ(Decode(c.width, 7), 1);
        EXPECT_EQ(progressLines, c.reports);
    }
}

INSTANTIATE_TEST_SUITE_P(Reports, ProgressCaseTest, ::testing::ValuesIn(PROGRESS_CASES));

TEST_F(LzwDecoderTest, ProgressCarriesTheCallersContext) {
    UseDib(1, 4);
    UseStream(ImageData(2, {4, 1, 2, 5}, 255));
    RecordHostCalls(1);
    EXPECT_EQ(Decode(1, 0x123456789ull), 1);
    std::string expected = "PercentProgress 2 4 " + std::to_string(0x123456789ull) + "\n";
    EXPECT_NE(std::string(GetHostCallLog()).find(expected), std::string::npos) << GetHostCallLog();
}

// A cancel at a report fails the decode with the cancelled status, the rows before it placed and
// none after: at the first report, and at the second, which comes after a row that a code of the
// short path completes.
struct CancelCase {
    int cancelAt;
    std::vector<std::string> reports;
    int rowsPlaced;  // row y holds pixel y + 1
};

class CancelCaseTest : public LzwDecoderTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelCaseTest, FailsAfterTheRowsBeforeIt) {
    const CancelCase& c = GetParam();
    UseDib(1, 4);
    UseStream(ImageData(2, {4, 1, 2, 3, 0, 5}, 255));
    CancelProgressAt(c.cancelAt);
    EXPECT_EQ(Decode(1), 0);
    EXPECT_EQ(GetLastHostStatus(), STATUS_CANCELLED);
    EXPECT_EQ(progressLines, c.reports);
    EXPECT_EQ(ImageRow(c.rowsPlaced - 1), std::vector<uint8_t>{(uint8_t)c.rowsPlaced});
    EXPECT_EQ(ImageRow(c.rowsPlaced), std::vector<uint8_t>{0xEE});
}

INSTANTIATE_TEST_SUITE_P(Cancels, CancelCaseTest,
                         ::testing::Values(CancelCase{1, {"progress 2 4"}, 1},
                                           CancelCase{2, {"progress 2 4", "progress 3 4"}, 2}));

TEST_F(LzwDecoderTest, CancelIsSeenBeforeACutOffCode) {
    // The report due before the read that finds the stream cut off still comes first.
    UseDib(1, 4);
    UseStream(Concat({Bytes{2, 1}, PackCodes({{4, 3}, {1, 3}}), Bytes{3, 0}}));
    CancelProgressAt(1);
    EXPECT_EQ(Decode(1), 0);
    EXPECT_EQ(GetLastHostStatus(), STATUS_CANCELLED);
}

TEST_F(LzwDecoderTest, WidthZeroDecodesTheDataAndDiscardsItsPixels) {
    UseStream(ImageData(2, {4, 1, 2, 6, 5}, 255));
    EXPECT_EQ(Decode(0), 1);
    EXPECT_EQ(context.rowsDone, 0u);
    EXPECT_EQ(ShortEntry(7), (Bytes{2, 1})) << "the table was built as usual";
    // Data that fails still fails.
    UseStream(ImageData(2, {4, 1, 7, 6, 7, 5}, 255));
    EXPECT_EQ(Decode(0), 0);
}

TEST_F(LzwDecoderTest, SurplusRowsAreHandedOverButNotPlaced) {
    UseDib(1, 2);
    UseStream(ImageData(2, {4, 1, 2, 3, 0, 5}, 255));
    EXPECT_EQ(Decode(1, 0), 1);
    EXPECT_EQ(context.rowsDone, 4u);
    EXPECT_EQ(ImageRow(0), std::vector<uint8_t>{1});
    EXPECT_EQ(ImageRow(1), std::vector<uint8_t>{2});
}

TEST_F(LzwDecoderTest, AllocatesOnlyTheRowBuffer) {
    if (!HaveGlobalCounters()) GTEST_SKIP() << "needs the POSIX layer's allocation count";
    UseStream(ImageData(2, {4, 2, 0, 6, 8, 5}, 1));
    ResetGlobalFaults();
    EXPECT_EQ(Decode(3), 1);
    EXPECT_EQ(CountGlobalAllocs(), 1);
}

TEST_F(LzwDecoderTest, RowBufferThatCannotBeHadFailsTheDecode) {
    if (!HaveGlobalCounters()) GTEST_SKIP() << "needs the POSIX layer's fault injection";
    UseStream(ImageData(2, {4, 1, 5}, 255));
    ResetGlobalFaults();
    FailGlobalAllocAt(1);
    EXPECT_EQ(Decode(3), 0);
    UseStream(ImageData(2, {4, 1, 5}, 255));
    ResetGlobalFaults();
    FailGlobalLockAt(1);
    EXPECT_EQ(Decode(3), 0);
    // The leak check of the fixture sees the freed block.
}

int ThrowingProgress(int, int, uint64_t) { throw 42; }

TEST_F(LzwDecoderTest, RowBufferIsReleasedWhenAHostCallThrows) {
    UseDib(1, 4);
    UseStream(ImageData(2, {4, 1, 2, 3, 5}, 255));
    SetHostProgressHook(ThrowingProgress);
    EXPECT_THROW(Decode(1), int);
}

// The code reader on its own, 3-bit codes, over a chain whose measured length the test sets.
class CodeReaderTest : public LzwDecoderTest {
protected:
    CodeReader reader;
    void StartChain(const Bytes& chain, int64_t dataLimit) {
        UseStream(chain);
        StartCodeReader(&reader, &context);
        context.dataLimit = dataLimit;
    }
    int32_t Next() { return ReadCode(&reader, &context, 3); }
};

TEST_F(CodeReaderTest, ReadsAcrossSubBlocksThenTheEndForever) {
    Bytes packed = PackCodes({{1, 3}, {2, 3}, {3, 3}, {6, 3}, {7, 3}});
    ASSERT_EQ(packed.size(), 2u);
    StartChain(Bytes{1, packed[0], 1, packed[1], 0, 0x2C}, 5);
    for (int expected : {1, 2, 3, 6, 7}) EXPECT_EQ(Next(), expected);
    EXPECT_EQ(Next(), CODES_END);
    EXPECT_EQ(Next(), CODES_END);
    EXPECT_EQ(CursorOffset(), 5u) << "nothing after the terminator is read";
    EXPECT_EQ(context.consumed, 5);
}

TEST_F(CodeReaderTest, BytesBeyondTheMeasuredChainEndTheCodes) {
    // The measure covers the first sub-block and one byte more: the codes of the second block
    // lie beyond it and are not returned.
    Bytes packed = PackCodes({{1, 3}, {2, 3}, {3, 3}, {6, 3}, {7, 3}});
    StartChain(Bytes{2, packed[0], packed[1], 1, 0x77, 0}, 4);
    for (int expected : {1, 2, 3, 6, 7}) EXPECT_EQ(Next(), expected);
    EXPECT_EQ(Next(), CODES_END);
    EXPECT_EQ(Next(), CODES_END);
    EXPECT_EQ(CursorOffset(), 5u);
}

TEST_F(CodeReaderTest, FastAndByteReadersAgreeOverEverySubBlockSize) {
    // Sub-blocks of fewer than eight bytes go to the byte-at-a-time reader, longer ones are
    // crossed by the bit buffer; the codes and where the reader stops must not tell them apart.
    std::mt19937 random(23);
    for (int width : {3, 9, 12}) {
        for (int blockSize : {1, 2, 7, 8, 9, 64, 255}) {
            SCOPED_TRACE("width " + std::to_string(width) + ", sub-blocks of " +
                         std::to_string(blockSize));
            CodeList codes;
            for (int i = 0; i < 496; i++) {  // a whole number of bytes at every width
                codes.push_back({(int)(random() % (1u << width)), width});
            }
            Bytes chain = ChainSubBlocks(PackCodes(codes), blockSize, true);
            UseStream(Concat({chain, Bytes{0x3B}}));
            StartCodeReader(&reader, &context);
            ASSERT_EQ(context.dataLimit, (int64_t)chain.size());
            for (const auto& code : codes)
                ASSERT_EQ(ReadCode(&reader, &context, width), code.first);
            EXPECT_EQ(ReadCode(&reader, &context, width), CODES_END);
            EXPECT_EQ(CursorOffset(), chain.size()) << "the reader stops at the terminator";
            EXPECT_EQ(context.consumed, (int64_t)chain.size());
        }
    }
}

TEST_F(CodeReaderTest, StreamThatEndsInsideTheChainRunsOut) {
    StartChain(Bytes{3, 0x11}, 4);
    EXPECT_EQ(Next(), CODES_RAN_OUT);
    EXPECT_EQ(Next(), CODES_RAN_OUT) << "the cut sub-block is not read on";
}

}  // namespace
