// The encoder held to the plain reference encoder (writer_reference.cpp) on a table of generated
// images where its fast paths meet the slow ones: every small geometry at each depth, plain and
// interlaced, top-down and padded; tables that fill and clear; rows that cross sub-block bounds;
// and the strings the table loses. The data must be the same bytes, written by the same calls in
// the same order around the same progress reports, also when a save is cancelled or a write fails.
#include <string.h>

#include "host_api.h"
#include "writer_reference.h"
#include "writer_support.h"

namespace {

class EncoderReferenceTest : public LeakCheckedTest {};

struct ComparisonCase {
    std::string name;
    DibPicture picture;
    int interlaced = 0;
    bool fillsTable = false;    // the reference writes a clear code after the first
    bool losesStrings = false;  // the reference loses the string "0 0" at least once
};

// Rows of long runs: a slow diagonal ramp through limit colours.
IndexRows RampRows(int width, int height, int limit, int run) {
    IndexRows rows(height, std::vector<uint8_t>(width));
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) rows[y][x] = (uint8_t)((x + y / 2) / run % limit);
    }
    return rows;
}

// Mostly the colour background, with one pixel in about every few of a random colour.
IndexRows SpeckledRows(int width, int height, int limit, int every, int background, uint32_t seed) {
    IndexRows rows = RandomRows(width, height, limit * every, seed);
    for (auto& row : rows) {
        for (auto& v : row) v = (uint8_t)(v < limit ? v : background);
    }
    return rows;
}

// Rows of noise without colour 0, every fifth row all 0 instead: "0 0" is entered only after
// the noise has taken slot 0, and is lost there while the runs of 0 grow on it.
IndexRows BandedRows(int width, int height, int limit, uint32_t seed) {
    IndexRows rows = RandomRows(width, height, limit - 1, seed);
    for (int y = 0; y < height; y++) {
        for (auto& v : rows[y]) v = y % 5 == 4 ? 0 : (uint8_t)(v + 1);
    }
    return rows;
}

// 8-bit rows in which "16 1" takes slot 0 before "0 0" is first entered, so that "0 0" lands on
// the slot the second probe of "5 156" reaches once "21 157" has taken its first one: "0 0" is
// lost there, again and again, among noise that fills the table.
const std::vector<uint8_t> LOSS = {16, 1, 0, 0, 21, 157, 5, 156, 0, 0, 0};
// The same with "12 136" entered after "0 0" and looked up again just after the loss: the removal
// of "0 0" must leave the other strings where their probes find them.
const std::vector<uint8_t> LOSS_BEFORE_NEIGHBOUR = {16, 1,   0,  0,   12, 136, 21, 157,
                                                    5,  156, 12, 136, 0,  0,   0};

IndexRows LosingRows(int width, int height, uint32_t seed,
                     const std::vector<uint8_t>& planted = LOSS) {
    IndexRows rows = RandomRows(width, height, 256, seed);
    for (auto& row : rows) {
        for (size_t x = 0; x + planted.size() <= row.size(); x += 3 * planted.size()) {
            memcpy(&row[x], planted.data(), planted.size());
        }
    }
    return rows;
}

// Squares of side pixels in random colours, as a picture scaled up without smoothing: strings run
// long, along rows that repeat the row above.
IndexRows BlockRows(int width, int height, int limit, int side, uint32_t seed) {
    IndexRows squares =
        RandomRows((width + side - 1) / side, (height + side - 1) / side, limit, seed);
    IndexRows rows(height, std::vector<uint8_t>(width));
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) rows[y][x] = squares[y / side][x / side];
    }
    return rows;
}

// Runs of a random colour, each 1 to longest pixels long, laid row after row, so that runs
// cross the row ends.
IndexRows RunRows(int width, int height, int limit, int longest, uint32_t seed) {
    IndexRows picks = RandomRows(2, width * height, 65536, seed);
    IndexRows rows(height, std::vector<uint8_t>(width));
    size_t pick = 0;
    int left = 0;
    uint8_t colour = 0;
    for (auto& row : rows) {
        for (auto& v : row) {
            if (left == 0) {
                colour = (uint8_t)(picks[pick][0] % limit);
                left = 1 + (picks[pick][1] * 256 + picks[pick][0]) % longest;
                pick++;
            }
            v = colour;
            left--;
        }
    }
    return rows;
}

// A photo's statistics: a slow diagonal ramp with a little noise on it, so that strings end
// every two or three pixels, irregularly.
IndexRows PhotoRows(int width, int height, int limit, uint32_t seed) {
    IndexRows noise = RandomRows(width, height, 3, seed);
    IndexRows rows(height, std::vector<uint8_t>(width));
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) rows[y][x] = (uint8_t)(((x + y) / 9 + noise[y][x]) % limit);
    }
    return rows;
}

// Bands of rows from each of the pictures in turn, band rows high.
IndexRows Banded(const std::vector<IndexRows>& pictures, int band) {
    IndexRows rows = pictures[0];
    for (size_t y = 0; y < rows.size(); y++) rows[y] = pictures[y / band % pictures.size()][y];
    return rows;
}

// The rows of picture, then the same rows again, times in all.
IndexRows Stacked(const IndexRows& picture, int times) {
    IndexRows rows;
    for (int t = 0; t < times; t++) rows.insert(rows.end(), picture.begin(), picture.end());
    return rows;
}

std::vector<ComparisonCase> ComparisonCases() {
    std::vector<ComparisonCase> cases;
    // Every small geometry: row ends at every bit position of 1- and 4-bit rows, the interlace
    // passes of 1 to 9 rows and more, row padding that must be ignored, both row orders.
    int serial = 0;
    for (int bitCount : {1, 4, 8}) {
        for (int width : {1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 65}) {
            for (int height : {1, 2, 3, 4, 5, 6, 7, 8, 9, 17}) {
                for (int interlaced : {0, 1}) {
                    ComparisonCase c;
                    c.picture = GreyPicture(width, height, bitCount,
                                            RandomRows(width, height, 1 << bitCount, ++serial));
                    c.picture.topDown = serial % 2 == 0;
                    c.picture.padding = serial % 3 == 0 ? 0xFF : serial % 3 == 1 ? 0xA5 : 0x00;
                    c.interlaced = interlaced;
                    c.name = std::to_string(bitCount) + "-bit " + std::to_string(width) + " x " +
                             std::to_string(height) + (interlaced ? " interlaced" : "");
                    cases.push_back(c);
                }
            }
        }
    }
    // Larger images: full tables and clear codes, sub-blocks ending anywhere in a row, long runs,
    // a column one pixel wide, and lost strings.
    struct Large {
        const char* name;
        DibPicture picture;
        bool fillsTable, losesStrings;
    };
    const Large large[] = {
        {"8-bit noise", GreyPicture(300, 200, 8, RandomRows(300, 200, 256, 1)), true, false},
        {"8-bit noise of 200 colours", GreyPicture(257, 129, 8, RandomRows(257, 129, 200, 2)), true,
         false},
        {"4-bit noise", GreyPicture(511, 256, 4, RandomRows(511, 256, 16, 3)), true, true},
        {"1-bit noise", GreyPicture(513, 512, 1, RandomRows(513, 512, 2, 4)), true, false},
        {"8-bit ramp", GreyPicture(1000, 300, 8, RampRows(1000, 300, 256, 3)), true, false},
        {"4-bit ramp", GreyPicture(1001, 200, 4, RampRows(1001, 200, 16, 5)), true, false},
        {"1-bit ramp", GreyPicture(1003, 301, 1, RampRows(1003, 301, 2, 7)), false, false},
        {"8-bit column", GreyPicture(1, 5000, 8, RandomRows(1, 5000, 256, 5)), true, false},
        {"1-bit column", GreyPicture(1, 3000, 1, RandomRows(1, 3000, 2, 6)), false, false},
        {"8-bit planted loss", GreyPicture(400, 300, 8, LosingRows(400, 300, 7)), true, true},
        {"8-bit planted loss between a string's entering and its lookup",
         GreyPicture(400, 300, 8, LosingRows(400, 300, 31, LOSS_BEFORE_NEIGHBOUR)), true, true},
        {"8-bit specks on 0", GreyPicture(600, 400, 8, SpeckledRows(600, 400, 256, 2, 0, 8)), true,
         false},
        {"4-bit specks on 5", GreyPicture(700, 400, 4, SpeckledRows(700, 400, 16, 3, 5, 9)), true,
         true},
        {"4-bit bands of 0", GreyPicture(300, 400, 4, BandedRows(300, 400, 16, 11)), true, true},
        {"1-bit specks on 1", GreyPicture(1500, 1000, 1, SpeckledRows(1500, 1000, 2, 8, 1, 10)),
         true, true},
        // Graphics: strings that repeat long stretches of the rows before them, and long runs,
        // across row ends, interlace passes and clear codes.
        {"8-bit squares of 8 in 64 colours",
         GreyPicture(600, 400, 8, BlockRows(600, 400, 64, 8, 13)), true, false},
        // Photos: rows without a branch on the hit, between rows of noise and rows of long
        // strings, which take the walks with one, and across the clear codes and the widths.
        {"8-bit photo", GreyPicture(640, 480, 8, PhotoRows(640, 480, 256, 24)), true, false},
        {"8-bit photo between noise and squares",
         GreyPicture(500, 600, 8,
                     Banded({PhotoRows(500, 600, 256, 25), RandomRows(500, 600, 256, 26),
                             PhotoRows(500, 600, 200, 27), BlockRows(500, 600, 32, 6, 28)},
                            7)),
         true, false},
        {"8-bit photo in rows of 8 pixels", GreyPicture(8, 10000, 8, PhotoRows(8, 10000, 256, 32)),
         true, false},
        {"8-bit photo with planted losses",
         GreyPicture(400, 400, 8,
                     Banded({PhotoRows(400, 400, 256, 29), LosingRows(400, 400, 30)}, 3)),
         true, true},
        // A megapixel or more: the wide tables, of photos and of graphics.
        {"8-bit photo of a megapixel with planted losses",
         GreyPicture(1000, 1000, 8,
                     Banded({PhotoRows(1000, 1000, 256, 33), LosingRows(1000, 1000, 34)}, 5)),
         true, true},
        {"8-bit squares of a megapixel",
         GreyPicture(1000, 1000, 8, BlockRows(1000, 1000, 64, 8, 35)), true, false},
        {"8-bit squares of 3 in 6 colours", GreyPicture(333, 500, 8, BlockRows(333, 500, 6, 3, 14)),
         true, false},
        {"8-bit squares of 10, width 9", GreyPicture(9, 20000, 8, BlockRows(9, 20000, 40, 10, 15)),
         true, false},
        // Rows of 17 pixels, too narrow for an image of wide jumps: narrow ones, two to a row.
        {"8-bit squares of 10, width 17",
         GreyPicture(17, 12000, 8, BlockRows(17, 12000, 40, 10, 31)), true, false},
        {"8-bit runs up to 40", GreyPicture(701, 300, 8, RunRows(701, 300, 256, 40, 16)), true,
         false},
        {"8-bit runs longer than a row", GreyPicture(97, 5000, 8, RunRows(97, 5000, 12, 300, 17)),
         true, false},
        {"8-bit squares between noise",
         GreyPicture(500, 600, 8,
                     Banded({BlockRows(500, 600, 32, 5, 18), RandomRows(500, 600, 256, 19)}, 50)),
         true, false},
        // 4 Mpix, where the walk with the jumps also takes the runs: squares, runs longer than its
        // rows of runs hold (and than the image's rows), and the planted losses, colour 0's run
        // among the strings the layout takes away.
        {"8-bit squares, long runs and planted losses, 4 Mpix",
         GreyPicture(2048, 2048, 8,
                     Banded({BlockRows(2048, 2048, 8, 12, 32), RunRows(2048, 2048, 6, 3000, 33),
                             LosingRows(2048, 2048, 34)},
                            40)),
         true, true},
        // 4 Mpix of graphics alone, whose table is the graphics' wide one.
        {"8-bit squares and long runs, 4 Mpix",
         GreyPicture(
             2048, 2048, 8,
             Banded({BlockRows(2048, 2048, 8, 12, 39), RunRows(2048, 2048, 6, 3000, 40)}, 40)),
         true, false},
        // 4 Mpix that looks like a photo, the widest table's walks with the wide jumps and the
        // runs on its bands of runs.
        {"8-bit photo and long runs, 4 Mpix",
         GreyPicture(2048, 2048, 8,
                     Banded({PhotoRows(2048, 2048, 256, 36), PhotoRows(2048, 2048, 256, 37),
                             RunRows(2048, 2048, 6, 3000, 38)},
                            40)),
         true, false},
        {"8-bit squares, the picture three times",
         GreyPicture(400, 900, 8, Stacked(BlockRows(400, 300, 20, 4, 20), 3)), true, false},
        {"4-bit squares of 6", GreyPicture(800, 400, 4, BlockRows(800, 400, 16, 6, 21)), true,
         false},
        {"4-bit runs longer than a row", GreyPicture(130, 3000, 4, RunRows(130, 3000, 16, 300, 22)),
         true, false},
        // Run strings far longer than the rows, which the runs of a row's length do not hold.
        {"4-bit runs, width 5", GreyPicture(5, 4000, 4, RunRows(5, 4000, 3, 900, 31)), false,
         false},
        {"4-bit one colour, width 1", GreyPicture(1, 9000, 4, IndexRows(9000, {7})), false, false},
        {"1-bit squares of 5", GreyPicture(900, 700, 1, BlockRows(900, 700, 2, 5, 23)), true,
         false},
    };
    for (const Large& l : large) {
        for (int interlaced : {0, 1}) {
            ComparisonCase c;
            c.picture = l.picture;
            c.picture.topDown = interlaced == 1;
            c.picture.padding = 0xFF;
            c.interlaced = interlaced;
            c.fillsTable = l.fillsTable;
            c.losesStrings = l.losesStrings;
            c.name = std::string(l.name) + (interlaced ? " interlaced" : "");
            cases.push_back(c);
        }
    }
    return cases;
}

// The writes of a WRITE_SINGLE save before its image data: 6 screen fields, the colour table
// byte by byte, 7 graphic control fields, 6 descriptor fields and the code size.
int HeaderWrites(const DibPicture& picture) {
    size_t colours = picture.colours.size();
    int tableSize = colours <= 2 ? 2 : colours <= 16 ? 16 : 256;
    return 6 + 3 * tableSize + 7 + 6 + 1;
}

// The log from just after the n-th __hwriteEx line; empty when there are fewer.
std::string AfterWrites(const std::string& log, int n) {
    size_t at = 0;
    for (int seen = 0; seen < n; seen++) {
        at = log.find("__hwriteEx ", at);
        if (at == std::string::npos) return "";
        at = log.find('\n', at) + 1;
    }
    return log.substr(at);
}

const int32_t UNUSED_TOTAL = 777;  // a WRITE_SINGLE save reports out of the height instead
const uint64_t CONTEXT = 0x5EED;

// Saves picture to memory recording the host calls: the result, the stream and the call log.
int SaveRecorded(const ComparisonCase& c, Bytes* stream, std::string* log) {
    HGLOBAL dib = MakeDib(c.picture);
    SaveOptions args = {};
    args.interlaced = c.interlaced;
    args.progressTotal = UNUSED_TOTAL;
    args.progressContext = CONTEXT;
    HGLOBAL block = nullptr;
    RecordHostCalls(1);
    int result = WriteWith("", dib, &block, args);
    *log = GetHostCallLog();
    RecordHostCalls(0);
    *stream = result ? ReadStreamBlock(block) : Bytes();
    if (block) QVFreeMemory(block);
    GlobalFree(dib);
    return result;
}

// "" when the logs are the same, else their first differing line, numbered from 1.
std::string FirstDifference(const std::string& log, const std::string& expected) {
    size_t line = 1, start = 0;
    for (;;) {
        size_t a = log.find('\n', start), b = expected.find('\n', start);
        std::string got = log.substr(start, a == std::string::npos ? a : a - start);
        std::string want = expected.substr(start, b == std::string::npos ? b : b - start);
        if (got != want || a != b) {
            return "line " + std::to_string(line) + ": \"" + got + "\", expected \"" + want + "\"";
        }
        if (a == std::string::npos) return "";
        start = a + 1;
        line++;
    }
}

TEST_F(EncoderReferenceTest, SameDataAndCallsAsTheReference) {
    for (const ComparisonCase& c : ComparisonCases()) {
        SCOPED_TRACE(c.name);
        ReferenceData reference =
            ReferenceImageData(c.picture, c.interlaced, c.picture.height, CONTEXT);
        // The cases must reach what they are there for.
        EXPECT_TRUE(!c.fillsTable || reference.clearCodes > 0) << "no clear code";
        EXPECT_TRUE(!c.losesStrings || reference.lostStrings > 0) << "no string lost";
        ResetHostControls();
        Bytes stream;
        std::string log;
        ASSERT_EQ(SaveRecorded(c, &stream, &log), 1);
        GifLayout layout = WalkGif(stream);
        ASSERT_TRUE(layout.ok) << layout.error;
        ASSERT_EQ(layout.images.size(), 1u);
        EXPECT_TRUE(WithCounts(layout.images[0].subBlocks) == reference.subBlocks)
            << "the data bytes differ";
        // After the data: the block terminator, the trailer and the close.
        std::string expected = reference.calls + "__hwriteEx 1\n__hwriteEx 1\nDataFileCloseEx\n";
        EXPECT_EQ(FirstDifference(AfterWrites(log, HeaderWrites(c.picture)), expected), "");
    }
}

// An 8-bit image whose sub-blocks end at many places within its rows.
ComparisonCase SeveralSubBlocksPerRow() {
    ComparisonCase c;
    c.name = "8-bit noise, 3 sub-blocks a row";
    c.picture = GreyPicture(600, 12, 8, RandomRows(600, 12, 256, 12));
    return c;
}

TEST_F(EncoderReferenceTest, CancelAtEveryReportWritesWhatCameBeforeIt) {
    for (int interlaced : {0, 1}) {
        ComparisonCase c = SeveralSubBlocksPerRow();
        c.interlaced = interlaced;
        ReferenceData reference = ReferenceImageData(c.picture, interlaced, 12, CONTEXT);
        for (int k = 1; k < c.picture.height; k++) {
            SCOPED_TRACE("cancel at report " + std::to_string(k) +
                         (interlaced ? ", interlaced" : ""));
            ResetHostControls();
            CancelProgressAt(k);
            Bytes stream;
            std::string log;
            ASSERT_EQ(SaveRecorded(c, &stream, &log), 0);
            std::string line =
                "PercentProgress " + std::to_string(k) + " 12 " + std::to_string(CONTEXT) + "\n";
            size_t report = reference.calls.find(line);
            ASSERT_NE(report, std::string::npos);
            // The encoder's calls up to the cancelled report, then the status and no write.
            EXPECT_EQ(FirstDifference(AfterWrites(log, HeaderWrites(c.picture)),
                                      reference.calls.substr(0, report + line.size()) +
                                          "SetErrorStatus 1\nDataFileCloseEx\nDataFileDeleteEx\n"),
                      "");
        }
    }
}

TEST_F(EncoderReferenceTest, FailedWriteAtEveryDataWriteEndsTheData) {
    ComparisonCase c = SeveralSubBlocksPerRow();
    ReferenceData reference = ReferenceImageData(c.picture, 0, 12, CONTEXT);
    int headerWrites = HeaderWrites(c.picture);
    int dataWrites = 0;
    for (size_t at = 0; (at = reference.calls.find("__hwriteEx", at)) != std::string::npos; at++) {
        dataWrites++;
    }
    ASSERT_GT(dataWrites, 20);
    for (int k = 1; k <= dataWrites; k++) {
        SCOPED_TRACE("data write " + std::to_string(k));
        ResetHostControls();
        FailWriteAt(headerWrites + k);
        Bytes stream;
        std::string log;
        ASSERT_EQ(SaveRecorded(c, &stream, &log), 0);
        // The reference's calls up to the failed write, and nothing after it but the clean-up.
        std::string before = reference.calls.substr(
            0, reference.calls.size() - AfterWrites(reference.calls, k).size());
        EXPECT_EQ(FirstDifference(AfterWrites(log, headerWrites),
                                  before + "DataFileCloseEx\nDataFileDeleteEx\n"),
                  "");
    }
}

}  // namespace
