// Tests of the stream writer: the blocks each writer mode writes, byte for byte where the layout is
// fixed; the DIB checks; the clean-up after a failed write at every position and after a cancel;
// and animations built by the appending modes, read back whole.
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "gifplugin.h"
#include "host_api.h"
#include "writer_support.h"

namespace {

// Builds small DIBs, runs them through the GIF writer to a file or a memory block, and takes the
// resulting bytes apart. Most checks either compare raw bytes, walk the block layout with WalkGif,
// or decode with ReadBack and compare indices and palette with the source picture. The failure
// tests steer the host layer instead: they count its calls, then make a chosen write, read or
// progress report fail. That only works if ResetHostControls runs before the counted save, so
// earlier calls do not shift the position. The fixture checks for leaks, so a test must free its
// DIBs and any output block it receives.
class StreamWriterTest : public LeakCheckedTest {};

// Rows are given top row first, the order in which decoded frames are compared. The header size
// keeps its default here; a test that needs a longer header sets it on the returned picture.
DibPicture Picture(int width, int height, int bitCount, std::vector<uint32_t> colours,
                   IndexRows rows) {
    DibPicture picture;
    picture.width = width;
    picture.height = height;
    picture.bitCount = bitCount;
    picture.colours = std::move(colours);
    picture.rowsFromTop = std::move(rows);
    return picture;
}

// The 2 x 2 black-and-white DIB whose whole stream is known.
DibPicture Checkerboard() { return Picture(2, 2, 1, {0x000000, 0xFFFFFF}, {{0, 1}, {1, 0}}); }

// The colour table as the stream must hold it: red, green, blue from 0xRRGGBB values, so 0x102030
// becomes 10 20 30. Entries past the end of colours are zero triples, which is how the writer must
// fill a table larger than the DIB's palette.
Bytes Triples(const std::vector<uint32_t>& colours, size_t tableSize) {
    Bytes table;
    for (size_t i = 0; i < tableSize; i++) {
        uint32_t c = i < colours.size() ? colours[i] : 0;
        table.push_back((uint8_t)(c >> 16));
        table.push_back((uint8_t)(c >> 8));
        table.push_back((uint8_t)c);
    }
    return table;
}

// Pins the smallest complete stream: 13 header bytes, 6 of colour table, 8 of graphic control, 10
// of image descriptor and 7 for code size, data, terminator and trailer make 44. The empty comment
// must add no extension, or the length would change.
TEST_F(StreamWriterTest, SingleImageIsTheKnownFortyFourBytes) {
    HGLOBAL dib = MakeDib(Checkerboard());
    SaveOptions args = {};
    args.comment = "";
    args.progressContext = 77;
    // Recording has to start before the save, since the report is made while the image is being
    // encoded.
    StartRecordingProgress();
    Bytes stream = SaveToMemory(dib, args);
    GlobalFree(dib);
    // The three data bytes 44 02 05 are LZW codes packed from the low bit up: clear (4), 0, 1, 1
    // in three bits, then 0 and the end code 5 in four bits, because the table has reached entry 8
    // by then. That is 20 bits, so the last byte is half filled.
    const Bytes expected = {
        0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x02, 0x00,
        0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,        // black, white
        0x21, 0xf9, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00,              // graphic control
        0x2c, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x02, 0x00, 0x00,  // image descriptor
        0x02, 0x03, 0x44, 0x02, 0x05, 0x00, 0x3b};
    EXPECT_EQ(stream, expected);
    // WRITE_SINGLE counts against the image's own height.
    EXPECT_EQ(RecordedProgress(), (std::vector<ProgressReport>{{1, 2, 77}}));
}

// Width 13 at 4 bits ends each row in a half-used byte and a padding byte (7 bytes in a stride of
// 8). The same DIB goes to both outputs, so any difference comes from the output path and not from
// the encoding.
TEST_F(StreamWriterTest, FileAndMemoryOutputHoldTheSameStream) {
    HGLOBAL dib = MakeDib(Picture(13, 7, 4, Greys(11), RandomRows(13, 7, 11, 1)));
    SaveOptions args = {};
    args.comment = "same";
    Bytes inMemory = SaveToMemory(dib, args);
    std::string path = TempPath("same.gif");
    HGLOBAL unused = nullptr;
    EXPECT_EQ(WriteWith(path, dib, &unused, args), 1);
    GlobalFree(dib);
    // With a file path the stream goes to the file, and the caller's block handle must stay
    // untouched.
    EXPECT_EQ(unused, nullptr);
    EXPECT_FALSE(inMemory.empty());
    EXPECT_EQ(ReadFileBytes(path), inMemory);
}

// One DIB depth and palette size with the header values they must produce. The table size comes
// from the colour count and is 2, 16 or 256, while the code size comes from the depth and is at
// least 2, so 2 colours at depth 8 still give code size 8.
struct TableCase {
    int bitCount;
    int colorCount;
    uint32_t mode;
    // Bit 7 marks a global table, bits 4 to 6 hold the depth less one, and the low three bits hold
    // the table size as a power of two less one. Depth 8 with 12 colours gives 0x80 + 0x70 + 3 =
    // 0xF3; a first frame drops the 0x80 because its table is local, giving 0x77 for a full one.
    uint8_t screenFlags;
    size_t tableSize;
    uint8_t imageFlags;  // without the interlace bit
    uint8_t minCodeSize;
};

TEST_F(StreamWriterTest, ScreenFlagsColourTablesAndCodeSizes) {
    // clang-format off
    const TableCase cases[] = {
        {8, 256, WRITE_SINGLE, 0xF7, 256, 0x00, 8},
        {8, 256, WRITE_FIRST_FRAME, 0x77, 256, 0x87, 8},
        {4, 16, WRITE_SINGLE, 0xB3, 16, 0x00, 4},
        {4, 16, WRITE_FIRST_FRAME, 0x33, 16, 0x83, 4},
        {8, 12, WRITE_SINGLE, 0xF3, 16, 0x00, 8},   // 12 colours, 4 zero triples after them
        {8, 17, WRITE_SINGLE, 0xF7, 256, 0x00, 8},
        {8, 2, WRITE_FIRST_FRAME, 0x70, 2, 0x80, 8},
        {4, 3, WRITE_SINGLE, 0xB3, 16, 0x00, 4},
        {4, 2, WRITE_SINGLE, 0xB0, 2, 0x00, 4},
        {1, 2, WRITE_SINGLE, 0x80, 2, 0x00, 2},
        {1, 1, WRITE_SINGLE, 0x80, 2, 0x00, 2},
        {1, 2, WRITE_FIRST_FRAME, 0x00, 2, 0x80, 2},
    };
    // clang-format on
    for (const TableCase& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.bitCount) + ", " + std::to_string(c.colorCount) +
                     " colours, mode " + std::to_string(c.mode));
        std::vector<uint32_t> colours = Greys(c.colorCount);
        // The rows are generated again with the same arguments for the final comparison, so
        // RandomRows must be repeatable for a given set of arguments.
        HGLOBAL dib = MakeDib(Picture(3, 2, c.bitCount, colours, RandomRows(3, 2, 2, 5)));
        SaveOptions args = {};
        args.mode = c.mode;
        Bytes stream = SaveToMemory(dib, args);
        GlobalFree(dib);
        GifLayout layout = WalkGif(stream);
        ASSERT_TRUE(layout.ok) << layout.error;
        EXPECT_EQ(layout.screenFlags, c.screenFlags);
        ASSERT_EQ(layout.images.size(), 1u);
        const GifImage& image = layout.images[0];
        EXPECT_EQ(image.flags, c.imageFlags);
        EXPECT_EQ(image.minCodeSize, c.minCodeSize);
        // A single image carries its palette in the global table and a first frame in the local
        // one. The next checks make sure the other table is absent, so the palette is not written
        // twice.
        const Bytes& table = c.mode == WRITE_SINGLE ? layout.globalTable : image.localTable;
        EXPECT_EQ(table, Triples(colours, c.tableSize));
        EXPECT_TRUE(c.mode == WRITE_SINGLE ? image.localTable.empty() : layout.globalTable.empty());
        DecodedGif read = ReadBack(stream);
        ASSERT_TRUE(read.ok) << read.error;
        EXPECT_EQ(read.frames.at(0).rows, RandomRows(3, 2, 2, 5));
    }
}

// The palette must be found through the header's own size field. With a fixed offset of 40 the
// table would be read from the middle of this 124-byte header, and both the colours and the pixel
// rows would come out wrong.
TEST_F(StreamWriterTest, ColourTableStartsAfterALongerHeader) {
    DibPicture picture = Picture(4, 1, 8, {0x102030, 0x405060, 0x708090}, {{0, 1, 2, 1}});
    picture.headerSize = 124;
    HGLOBAL dib = MakeDib(picture);
    Bytes stream = SaveToMemory(dib, SaveOptions());
    GlobalFree(dib);
    GifLayout layout = WalkGif(stream);
    ASSERT_TRUE(layout.ok) << layout.error;
    EXPECT_EQ(layout.globalTable, Triples(picture.colours, 16));
    DecodedGif read = ReadBack(stream);
    ASSERT_TRUE(read.ok) << read.error;
    EXPECT_EQ(read.frames.at(0).rows, picture.rowsFromTop);
}

// Fixes the order of a first frame's blocks: screen descriptor without a global table, looping
// extension, graphic control, image descriptor, local table. A comment is passed but must not
// appear, which the sequence AGIT confirms.
TEST_F(StreamWriterTest, WriteFirstFrameLayout) {
    HGLOBAL dib = MakeDib(Picture(3, 2, 4, Greys(5), {{1, 2, 3}, {4, 0, 1}}));
    SaveOptions args = {};
    args.mode = WRITE_FIRST_FRAME;
    args.delay = 0x1234;
    args.interlaced = 1;
    args.comment = "not in a first frame";
    Bytes stream = SaveToMemory(dib, args);
    GlobalFree(dib);
    // The first 50 bytes. Screen flags 0x33 have no table bit, the loop count 0 means repeat
    // forever, and delay 0x1234 is stored low byte first as 34 12. Control flags 0x04 are disposal
    // 1, and image flags 0xC3 are local table (0x80), interlace (0x40) and size field 3 for 16
    // entries.
    Bytes expected = {'G',  'I',  'F',  '8',  '9',  'a',  3,    0,    2,    0,    0x33, 0,    0,
                      0x21, 0xFF, 0x0B, 'N',  'E',  'T',  'S',  'C',  'A',  'P',  'E',  '2',  '.',
                      '0',  0x03, 0x01, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x04, 0x34, 0x12, 0x00,
                      0x00, 0x2C, 0,    0,    0,    0,    3,    0,    2,    0,    0xC3};
    Bytes table = Triples(Greys(5), 16);
    expected.insert(expected.end(), table.begin(), table.end());
    expected.push_back(4);  // minimum code size
    ASSERT_GT(stream.size(), expected.size());
    // Compares just the prefix, since compressed data follows whose bytes are not fixed here. The
    // length assertion above keeps the end iterator inside the stream.
    EXPECT_EQ(Bytes(stream.begin(), stream.begin() + (long)expected.size()), expected);
    GifLayout layout = WalkGif(stream);
    ASSERT_TRUE(layout.ok) << layout.error;
    EXPECT_EQ(layout.sequence, "AGIT");
}

// The expected control data is four bytes: flags, delay low byte, delay high byte, transparent
// index. Flag bit 0 marks transparency and 0x04 is disposal 1, so a transparent frame has 0x05 and
// a transparent single image 0x01.
struct ControlCase {
    const char* name;
    uint32_t mode;
    uint32_t delay;
    int transparent;
    // Channels are 16 bits wide, but just the low byte of each counts in the match: 0x311, 0xA22
    // and 0xF33 select the palette entry 0x112233.
    uint16_t red, green, blue;
    std::vector<uint32_t> colours;
    Bytes control;  // the graphic control extension's data sub-block
};

TEST_F(StreamWriterTest, GraphicControlDelayAndTransparency) {
    std::vector<uint32_t> twice = Greys(12);
    // Entries 3 and 7 are the same colour, so the lookup has to stop at the first one and report
    // index 3.
    twice[3] = twice[7] = 0x112233;
    // The black case depends on these twelve greys holding no 0x000000. The written table has 16
    // entries, the last four zero triples, and asking for black must not pick index 12, which is
    // not a colour of the DIB.
    std::vector<uint32_t> noBlack = Greys(12);
    // clang-format off
    const ControlCase cases[] = {
        {"single ignores delay", WRITE_SINGLE, 500, 0, 0, 0, 0, noBlack, {0x00, 0, 0, 0}},
        {"first frame keeps low 16 bits", WRITE_FIRST_FRAME, 0x10005, 0, 0, 0, 0, noBlack,
         {0x04, 5, 0, 0}},
        {"first of two matches, single", WRITE_SINGLE, 0, 1, 0x11, 0x22, 0x33, twice,
         {0x01, 0, 0, 3}},
        {"first of two matches, frame", WRITE_FIRST_FRAME, 7, 1, 0x11, 0x22, 0x33, twice,
         {0x05, 7, 0, 3}},
        {"high bits of the colour ignored", WRITE_SINGLE, 0, 1, 0x311, 0xA22, 0xF33, twice,
         {0x01, 0, 0, 3}},
        {"no transparency asked", WRITE_SINGLE, 0, 0, 0x11, 0x22, 0x33, twice, {0x00, 0, 0, 0}},
        {"colour not in the table", WRITE_SINGLE, 0, 1, 0x99, 0x99, 0x99, twice,
         {0x00, 0, 0, 0}},
        {"padding triples never match black", WRITE_FIRST_FRAME, 0, 1, 0, 0, 0, noBlack,
         {0x04, 0, 0, 0}},
    };
    // clang-format on
    for (const ControlCase& c : cases) {
        SCOPED_TRACE(c.name);
        HGLOBAL dib = MakeDib(Picture(2, 2, 8, c.colours, {{0, 3}, {7, 11}}));
        SaveOptions args = {};
        args.mode = c.mode;
        args.delay = c.delay;
        args.transparent = c.transparent;
        args.red = c.red;
        args.green = c.green;
        args.blue = c.blue;
        Bytes stream = SaveToMemory(dib, args);
        GlobalFree(dib);
        GifLayout layout = WalkGif(stream);
        ASSERT_TRUE(layout.ok) << layout.error;
        const GifExtension* control = ControlOf(layout, 0);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->subBlocks, std::vector<Bytes>{c.control});
    }
}

// Comment text is cut into sub-blocks of at most 255 bytes, so 600 characters become 255, 255 and
// 90, and 510 become exactly two with no empty third. A null and an empty comment both leave the
// extension out, as does writing a first frame.
TEST_F(StreamWriterTest, CommentSubBlocks) {
    struct CommentCase {
        int length;  // -1: a null comment
        uint32_t mode;
        std::vector<size_t> subBlocks;  // empty: no comment extension
    };
    // clang-format off
    const CommentCase cases[] = {
        {-1, WRITE_SINGLE, {}},     {0, WRITE_SINGLE, {}},
        {1, WRITE_SINGLE, {1}},     {254, WRITE_SINGLE, {254}},
        {255, WRITE_SINGLE, {255}}, {256, WRITE_SINGLE, {255, 1}},
        {510, WRITE_SINGLE, {255, 255}}, {600, WRITE_SINGLE, {255, 255, 90}},
        {20, WRITE_FIRST_FRAME, {}},
    };
    // clang-format on
    for (const CommentCase& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + ", mode " + std::to_string(c.mode));
        std::string text;
        // The letters repeat every 26 characters, which does not divide 255, so a sub-block that
        // started at the wrong offset would show up in the joined text.
        for (int i = 0; i < c.length; i++) text.push_back((char)('a' + i % 26));
        HGLOBAL dib = MakeDib(Checkerboard());
        SaveOptions args = {};
        args.mode = c.mode;
        args.comment = c.length < 0 ? nullptr : text.c_str();
        Bytes stream = SaveToMemory(dib, args);
        GlobalFree(dib);
        GifLayout layout = WalkGif(stream);
        ASSERT_TRUE(layout.ok) << layout.error;
        // The expected letters per mode: a first frame puts the application extension ahead of the
        // graphic control, a single image has none.
        std::string sequence = c.mode == WRITE_SINGLE ? "GI" : "AGI";
        if (!c.subBlocks.empty()) sequence += "C";
        EXPECT_EQ(layout.sequence, sequence + "T");
        if (c.subBlocks.empty()) continue;
        // The comment is the last extension because it follows the image, whereas the graphic
        // control precedes it.
        const GifExtension& comment = layout.extensions.back();
        std::vector<size_t> sizes;
        for (const Bytes& block : comment.subBlocks) sizes.push_back(block.size());
        EXPECT_EQ(sizes, c.subBlocks);
        Bytes joined = Joined(comment.subBlocks);
        EXPECT_EQ(std::string(joined.begin(), joined.end()), text);
        // The comment comes after the image data's terminator, before the trailer.
        EXPECT_EQ(stream[stream.size() - 2], 0x00);
    }
}

// What each failed check looks like: the header edit and the name of the case.
struct RefusalCase {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(BITMAPINFOHEADER* header);
};

// Each case spoils one header field of an otherwise valid DIB. The height limits hold for both
// signs, and INT32_MIN is its own case because its negation does not fit in 32 bits.
TEST_F(StreamWriterTest, RefusedDibsLeaveNothingBehind) {
    // clang-format off
    const RefusalCase cases[] = {
        {"depth 24", [](BITMAPINFOHEADER* h) { h->biBitCount = 24; }},
        {"depth 2", [](BITMAPINFOHEADER* h) { h->biBitCount = 2; }},
        {"header size 39", [](BITMAPINFOHEADER* h) { h->biSize = 39; }},
        {"compressed", [](BITMAPINFOHEADER* h) { h->biCompression = 1; }},
        {"negative width", [](BITMAPINFOHEADER* h) { h->biWidth = -1; }},
        {"width 65536", [](BITMAPINFOHEADER* h) { h->biWidth = 65536; }},
        {"height 65536", [](BITMAPINFOHEADER* h) { h->biHeight = 65536; }},
        {"height -65536", [](BITMAPINFOHEADER* h) { h->biHeight = -65536; }},
        {"lowest height", [](BITMAPINFOHEADER* h) { h->biHeight = INT32_MIN; }},
        {"257 colours", [](BITMAPINFOHEADER* h) { h->biClrUsed = 257; }},
        {"rows beyond the block", [](BITMAPINFOHEADER* h) { h->biHeight = 9; }},
        {"table beyond the block", [](BITMAPINFOHEADER* h) { h->biSize = 1000; }},
    };
    // clang-format on
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The block is sized for the valid header and keeps that size after the edit. A row of 5
        // pixels at depth 8 takes 8 bytes with padding, so raising the height from 8 to 9 asks for
        // 72 bytes of rows where 64 are present.
        HGLOBAL dib = MakeDib(Picture(5, 8, 8, Greys(4), RandomRows(5, 8, 4, 2)));
        EditDibHeader(dib, c.edit);
        ResetHostControls();
        // The status is set beforehand so that the check after the call shows the refusal did not
        // replace it with another value, such as STATUS_CANCELLED.
        SetErrorStatus(STATUS_FAILURE);
        std::string path = TempPath("refused.gif");
        HGLOBAL block = nullptr;
        EXPECT_EQ(WriteWith(path, dib, &block, SaveOptions()), 0);
        EXPECT_EQ(GetLastHostStatus(), STATUS_FAILURE);
        // No write at all means the DIB was checked before any output was produced, not cleaned up
        // afterwards.
        EXPECT_EQ(CountHostCalls("__hwriteEx"), 0);
        EXPECT_FALSE(FileExists(path));
        EXPECT_EQ(block, nullptr);
        EXPECT_EQ(CountOpenHostFiles(), 0);
        EXPECT_EQ(LockedGlobalBlocks(), 0);
        // The same to memory: nothing handed back.
        EXPECT_EQ(WriteWith("", dib, &block, SaveOptions()), 0);
        EXPECT_EQ(block, nullptr);
        GlobalFree(dib);
    }
}

// Pins the size check from both sides: the exact size passes and one byte less fails. A row of 5
// pixels at depth 4 uses 3 bytes of a 4-byte stride, so even a missing padding byte in the last
// row is enough for a refusal.
TEST_F(StreamWriterTest, BlockExactlyLargeEnoughIsAccepted) {
    DibPicture picture = Picture(5, 3, 4, Greys(3), RandomRows(5, 3, 3, 9));
    Bytes bytes = MakeDibBytes(picture);
    HGLOBAL exact = MakeMemoryBlock(bytes);
    int result = 0;
    Bytes stream = SaveToMemory(exact, SaveOptions(), &result);
    EXPECT_EQ(result, 1);
    GlobalFree(exact);
    bytes.pop_back();
    HGLOBAL shortBlock = MakeMemoryBlock(bytes);
    SaveToMemory(shortBlock, SaveOptions(), &result);
    EXPECT_EQ(result, 0);
    GlobalFree(shortBlock);
    // Blocks that end inside the header itself: no field past the block's end is read.
    for (size_t size : {1, 13, 39}) {
        SCOPED_TRACE(size);
        // One byte ends inside the size field, 13 bytes end inside the plane count, and 39 bytes
        // are one short of the smallest header.
        HGLOBAL cut = MakeMemoryBlock(Bytes(bytes.begin(), bytes.begin() + size));
        SaveToMemory(cut, SaveOptions(), &result);
        EXPECT_EQ(result, 0);
        GlobalFree(cut);
    }
}

// Covers saves that stop before the first write. The call counts tell the two kinds apart: a null
// DIB or missing output handle must not even reach the open, while a missing file or folder fails
// in the open itself.
TEST_F(StreamWriterTest, NullDibAndFailedOpen) {
    HGLOBAL block = nullptr;
    EXPECT_EQ(WriteWith(TempPath("none.gif"), nullptr, &block, SaveOptions()), 0);
    EXPECT_EQ(CountHostCalls("DataFileCreateOpenEx"), 0);
    HGLOBAL dib = MakeDib(Checkerboard());
    // Appending to a file that is not there: the open fails and nothing else happens.
    SaveOptions append = {};
    // An append mode opens existing output instead of creating it, so the missing file must still
    // be missing afterwards.
    append.mode = WRITE_APPEND_LAST;
    EXPECT_EQ(WriteWith(TempPath("missing.gif"), dib, &block, append), 0);
    EXPECT_FALSE(FileExists(TempPath("missing.gif")));
    EXPECT_EQ(CountHostCalls("__hwriteEx"), 0);
    // Creating in a folder that does not exist.
    EXPECT_EQ(WriteWith(TempPath("no/such/folder.gif"), dib, &block, SaveOptions()), 0);
    // Memory output with nowhere to put the block fails before anything is opened.
    ResetHostControls();
    EXPECT_EQ(WriteWith("", dib, nullptr, SaveOptions()), 0);
    EXPECT_EQ(CountHostCalls("DataFileCreateOpenEx"), 0);
    GlobalFree(dib);
}

// A save that must fail: the output is gone, nothing is locked or left allocated beyond the DIB.
void ExpectCleanFailure(const std::string& path, HGLOBAL block, int liveBefore) {
    // An empty path stands for memory output, where this check has nothing to find and the block
    // handle and live count carry the proof.
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(block, nullptr);
    EXPECT_EQ(CountOpenHostFiles(), 0);
    EXPECT_EQ(LockedGlobalBlocks(), 0);
    // The caller must take liveBefore after making its DIBs and freeing any earlier output block,
    // otherwise the counts differ for reasons unrelated to the save.
    EXPECT_EQ(LiveGlobalBlocks(), liveBefore);
}

// The failing-write tests step through the writes one by one, so the number of calls decides which
// positions they reach. Here 35 calls produce 50 bytes: the 44 of the bare image and 6 for the
// comment (two introducer bytes, a length, two characters, a terminator).
TEST_F(StreamWriterTest, EveryHeaderFieldIsItsOwnWrite) {
    // 6 screen fields, 2 x 3 table bytes, 7 graphic control fields, 6 descriptor fields, the
    // code size, one sub-block as 2 writes, the terminator, the comment as 2 + 2 + 1, the trailer.
    HGLOBAL dib = MakeDib(Checkerboard());
    SaveOptions args = {};
    args.comment = "hi";
    Bytes stream = SaveToMemory(dib, args);
    GlobalFree(dib);
    EXPECT_EQ(CountHostCalls("__hwriteEx"), 6 + 6 + 7 + 6 + 1 + 2 + 1 + 5 + 1);
    EXPECT_EQ(stream.size(), 44u + 6u);
}

// A successful save first counts the writes, then the save is repeated with write 1, 2 and so on
// failing, up to the trailer. Every position must lead to the same clean state.
TEST_F(StreamWriterTest, FailedWriteAtEveryPositionOfAPlainSave) {
    for (bool toFile : {true, false}) {
        SCOPED_TRACE(toFile ? "file" : "memory");
        // Two sub-blocks of data, so that a failure falls between them too.
        HGLOBAL dib = MakeDib(Picture(40, 20, 8, Greys(200), RandomRows(40, 20, 200, 3)));
        std::string path = toFile ? TempPath("fail.gif") : "";
        const WideString widePath = ToWide(path);
        const char* comment = "a comment";
        HGLOBAL block = nullptr;
        ResetHostControls();
        ASSERT_EQ(
            _QVGifFileSave(widePath.c_str(), dib, &block, 1, 0, 0, 0, 0, 0, 0, comment, 5, 0, 0, 0),
            1);
        int writes = CountHostCalls("__hwriteEx");
        GifLayout layout = WalkGif(toFile ? ReadFileBytes(path) : ReadStreamBlock(block));
        ASSERT_TRUE(layout.ok) << layout.error;
        // Guards the premise of the picture size: if the data fitted into one sub-block, no
        // failure would fall between two.
        ASSERT_GE(layout.images[0].subBlocks.size(), 2u);
        if (block) QVFreeMemory(block);
        block = nullptr;
        // The output of the counting run has to go before the loop, and its memory block is freed
        // above, so that neither is mistaken for something a failed save left behind.
        if (toFile) remove(path.c_str());
        int liveBefore = LiveGlobalBlocks();
        for (int k = 1; k <= writes; k++) {
            SCOPED_TRACE("write " + std::to_string(k) + " of " + std::to_string(writes));
            ResetHostControls();
            // Positions count from 1 since the reset just before, which is why the reset belongs
            // inside the loop.
            FailWriteAt(k);
            EXPECT_EQ(_QVGifFileSave(widePath.c_str(), dib, &block, 1, 0, 0, 0, 0, 0, 0, comment, 5,
                                     0, 0, 0),
                      0);
            EXPECT_EQ(GetLastHostStatus(), STATUS_FAILURE);
            ExpectCleanFailure(path, block, liveBefore);
        }
        GlobalFree(dib);
    }
}

// The same walk over the writes, but on output that already holds a frame. The frame is 6 wide on
// a screen 3 wide, and the last two positions fall in the screen size fix-up, after the trailer
// has been written.
TEST_F(StreamWriterTest, FailedWriteAtEveryPositionOfAnAppendedFrame) {
    HGLOBAL first = MakeDib(Picture(3, 3, 4, Greys(9), RandomRows(3, 3, 9, 4)));
    HGLOBAL last = MakeDib(Picture(6, 2, 1, {0x000000, 0xFFFFFF}, RandomRows(6, 2, 2, 5)));
    std::string path = TempPath("animation.gif");
    SaveOptions firstArgs = {};
    firstArgs.mode = WRITE_FIRST_FRAME;
    SaveOptions lastArgs = {};
    lastArgs.mode = WRITE_APPEND_LAST;
    lastArgs.comment = "end";
    HGLOBAL block = nullptr;
    ASSERT_EQ(WriteWith(path, first, &block, firstArgs), 1);
    // Kept so each pass can start from the same one-frame file.
    Bytes firstStream = ReadFileBytes(path);
    // Drops the first frame's calls from the count, leaving those of the append.
    ResetHostControls();
    ASSERT_EQ(WriteWith(path, last, &block, lastArgs), 1);
    // 7 graphic control, 6 descriptor, 2 x 3 table, code size, 2 data, terminator,
    // 2 + 2 + 1 comment, trailer, and the fix-up's width and height.
    int writes = CountHostCalls("__hwriteEx");
    EXPECT_EQ(writes, 7 + 6 + 6 + 1 + 2 + 1 + 5 + 1 + 2);
    int liveBefore = LiveGlobalBlocks();
    for (int k = 1; k <= writes; k++) {
        SCOPED_TRACE("write " + std::to_string(k));
        // The failed append of the previous pass deleted the file, and the first pass finds it
        // already complete, so it is restored each time.
        WriteFileBytes(path, firstStream);
        ResetHostControls();
        SetErrorStatus(STATUS_FAILURE);
        FailWriteAt(k);
        EXPECT_EQ(WriteWith(path, last, &block, lastArgs), 0);
        EXPECT_EQ(GetLastHostStatus(), STATUS_FAILURE);
        // The whole stream built so far goes: the caller treats the save as failed.
        ExpectCleanFailure(path, block, liveBefore);
    }
    GlobalFree(first);
    GlobalFree(last);
}

TEST_F(StreamWriterTest, CancelRemovesTheOutput) {
    for (int cancelAt : {1, 3}) {
        for (bool toFile : {true, false}) {
            SCOPED_TRACE("cancel at report " + std::to_string(cancelAt) +
                         (toFile ? ", file" : ", memory"));
            // Five rows leave room for a third report, in the middle of the image; the two-row
            // image of the first test gets just one.
            HGLOBAL dib = MakeDib(Picture(2, 5, 8, Greys(3), RandomRows(2, 5, 3, 6)));
            std::string path = toFile ? TempPath("cancel.gif") : "";
            const WideString widePath = ToWide(path);
            int liveBefore = LiveGlobalBlocks();
            ResetHostControls();
            CancelProgressAt(cancelAt);
            HGLOBAL block = nullptr;
            EXPECT_EQ(
                _QVGifFileSave(widePath.c_str(), dib, &block, 0, 0, 0, 0, 0, 0, 0, "c", 9, 0, 0, 0),
                0);
            EXPECT_EQ(GetLastHostStatus(), STATUS_CANCELLED);
            // The count equals the cancel position, so encoding stopped at that report and made no
            // further one.
            EXPECT_EQ(CountHostCalls("PercentProgress"), cancelAt);
            ExpectCleanFailure(path, block, liveBefore);
            GlobalFree(dib);
        }
    }
}

// Builds the same three frames in a file and in memory, plain and interlaced, checking the stream
// after each call and the whole animation at the end. The frames use tables of 256, 2 and 16
// entries, and the widest one is not the tallest, so the screen must end as 10 x 12, a size none
// of them has.
TEST_F(StreamWriterTest, AppendingModesBuildAnAnimation) {
    std::vector<DibPicture> frames = {
        Picture(10, 4, 8, Greys(100), RandomRows(10, 4, 100, 7)),
        Picture(3, 12, 1, {0x000000, 0xFFFFFF}, RandomRows(3, 12, 2, 8)),
        Picture(7, 7, 4, Greys(16), RandomRows(7, 7, 16, 9))};
    const uint32_t modes[] = {WRITE_FIRST_FRAME, WRITE_APPEND_FRAME, WRITE_APPEND_LAST};
    for (bool toFile : {true, false}) {
        for (int interlaced : {0, 1}) {
            SCOPED_TRACE(std::string(toFile ? "file" : "memory") +
                         (interlaced ? ", interlaced" : ""));
            std::string path = toFile ? TempPath("anim.gif") : "";
            // For memory output the handle is carried from call to call: the first save fills it
            // and the later ones append to the stream it refers to.
            HGLOBAL block = nullptr;
            Bytes before;
            for (int i = 0; i < 3; i++) {
                HGLOBAL dib = MakeDib(frames[i]);
                SaveOptions args = {};
                args.mode = modes[i];
                // The extra 0x30000 must be dropped, since the field has 16 bits, leaving delays
                // of 10, 20 and 30.
                args.delay = 0x30000 + 10 * (uint32_t)(i + 1);
                args.interlaced = interlaced;
                args.comment = "only after the last frame";
                // The sum of the three heights, 4 + 12 + 7.
                args.progressTotal = 23;
                ASSERT_EQ(WriteWith(path, dib, &block, args), 1);
                GlobalFree(dib);
                Bytes after = toFile ? ReadFileBytes(path) : ReadStreamBlock(block);
                // The new frame replaces the old trailer; nothing before it changes but the
                // screen size.
                if (!before.empty()) {
                    // Has to be an assertion that stops the test, because the comparison below
                    // reads as far into the new stream as the old one reached. It starts at byte
                    // 10, past the signature (6 bytes) and the screen width and height (4 bytes).
                    ASSERT_GT(after.size(), before.size());
                    EXPECT_TRUE(
                        std::equal(before.begin() + 10, before.end() - 1, after.begin() + 10));
                    // This position held the old trailer and now holds the introducer of the new
                    // frame's graphic control.
                    EXPECT_EQ(after[before.size() - 1], 0x21);
                }
                before = after;
            }
            GifLayout layout = WalkGif(before);
            ASSERT_TRUE(layout.ok) << layout.error;
            // One looping extension at the start, a graphic control before each image, and a
            // single comment after the last, although every call passed one.
            EXPECT_EQ(layout.sequence, "AGIGIGICT");
            EXPECT_EQ(layout.screenWidth, 10);
            EXPECT_EQ(layout.screenHeight, 12);
            DecodedGif read = ReadBack(before);
            ASSERT_TRUE(read.ok) << read.error;
            EXPECT_TRUE(read.looping);
            EXPECT_EQ(read.screenWidth, 10);
            EXPECT_EQ(read.screenHeight, 12);
            ASSERT_EQ(read.frames.size(), 3u);
            for (int i = 0; i < 3; i++) {
                SCOPED_TRACE("frame " + std::to_string(i));
                const DecodedFrame& frame = read.frames[i];
                EXPECT_EQ(frame.width, frames[i].width);
                EXPECT_EQ(frame.height, frames[i].height);
                EXPECT_EQ(frame.interlaced, interlaced != 0);
                EXPECT_EQ(frame.rows, frames[i].rowsFromTop);
                size_t tableSize = frames[i].colours.size() <= 2    ? 2
                                   : frames[i].colours.size() <= 16 ? 16
                                                                    : 256;
                // The decoded palette has the full table size, so the source colours are padded
                // with black before the comparison: 100 colours grow to 256, while 2 and 16
                // already fit.
                std::vector<uint32_t> palette = frames[i].colours;
                palette.resize(tableSize, 0);
                EXPECT_EQ(frame.palette, palette);
                EXPECT_EQ(frame.delay, 10 * (i + 1));
                EXPECT_EQ(frame.disposal, 1);
            }
            if (block) QVFreeMemory(block);
        }
    }
}

// After an append the screen becomes the larger of old and new in each direction separately: 100 x
// 50 followed by 40 x 80 gives 100 x 80. The old size is read back from the stream itself, width
// first and then height, so both reads must succeed.
TEST_F(StreamWriterTest, ScreenGrowsToTheLargestFrameAndNeverShrinks) {
    struct FixUpCase {
        const char* name;
        int firstWidth, firstHeight, secondWidth, secondHeight;
        int shortRead;  // the host read that comes back one byte short, 0 for none
        int result;
        uint16_t width, height;
    };
    // A size read back short would be taken for 0 and shrink the screen below the first frame:
    // the frame fails instead, as a failed write does.
    // clang-format off
    const FixUpCase cases[] = {
        {"taller frame", 100, 50, 40, 80, 0, 1, 100, 80},
        {"smaller frame", 100, 50, 40, 30, 0, 1, 100, 50},
        {"short width read fails the frame", 100, 50, 40, 30, 1, 0, 0, 0},
        {"short height read fails the frame", 100, 50, 40, 30, 2, 0, 0, 0},
    };
    // clang-format on
    for (const FixUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        HGLOBAL first = MakeDib(Picture(c.firstWidth, c.firstHeight, 1, {0, 0xFFFFFF}, {}));
        HGLOBAL second = MakeDib(Picture(c.secondWidth, c.secondHeight, 1, {0, 0xFFFFFF}, {}));
        HGLOBAL block = nullptr;
        SaveOptions args = {};
        args.mode = WRITE_FIRST_FRAME;
        ASSERT_EQ(WriteWith("", first, &block, args), 1);
        // Read positions count from here, so that read 1 is the width and read 2 the height
        // fetched by the append.
        ResetHostControls();
        if (c.shortRead) ShortReadAt(c.shortRead);
        args.mode = WRITE_APPEND_LAST;
        ASSERT_EQ(WriteWith("", second, &block, args), c.result);
        // The expected size has no meaning for a failed frame, and there is no block left to walk
        // or free.
        if (c.result) {
            GifLayout layout = WalkGif(ReadStreamBlock(block));
            ASSERT_TRUE(layout.ok) << layout.error;
            EXPECT_EQ(layout.sequence, "AGIGIT");
            EXPECT_EQ(layout.screenWidth, c.width);
            EXPECT_EQ(layout.screenHeight, c.height);
            QVFreeMemory(block);
        }
        // After a failure the memory stream appended to is gone already; the fixture's leak
        // check sees that nothing is left.
        GlobalFree(first);
        GlobalFree(second);
    }
}

}  // namespace
