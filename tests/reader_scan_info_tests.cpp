// Tests of the information scan over small streams built here: the record's fields for the
// requested image, the running colour depth, the comment capture, streams cut short or holding
// junk, the statuses the host reads, and that no byte of the record outside its fields moves.
#include <string.h>

#include <string>
#include <vector>

#include "gifplugin.h"
#include "info_scan.h"
#include "test_support.h"
#include "ws_controls.h"

namespace {

// --- Assembling GIF streams -------------------------------------------------------------------

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes Le16(uint32_t value) { return {(uint8_t)value, (uint8_t)(value >> 8)}; }

// The bytes of a colour table with 2^(sizeField + 1) entries.
Bytes ColourTable(int sizeField) { return Bytes((size_t)3 << (sizeField + 1), 0x11); }

// Signature and a 16 x 16 screen with the packed byte given, then the global table it announces.
Bytes Header(uint8_t packed, const char* signature = "GIF89a") {
    Bytes bytes(signature, signature + 6);
    bytes = bytes + Le16(16) + Le16(16) + Bytes{packed, 0, 0};
    if (packed & 0x80) bytes = bytes + ColourTable(packed & 7);
    return bytes;
}

// An image descriptor and the local table its packed byte announces, without data.
Bytes Descriptor(uint32_t width, uint32_t height, uint8_t packed = 0) {
    Bytes bytes = Bytes{0x2C} + Le16(1) + Le16(2) + Le16(width) + Le16(height) + Bytes{packed};
    if (packed & 0x80) bytes = bytes + ColourTable(packed & 7);
    return bytes;
}

// An image with a minimum code size and one sub-block of data.
Bytes Image(uint32_t width, uint32_t height, uint8_t packed = 0) {
    return Descriptor(width, height, packed) + Bytes{0x02, 0x02, 0x4C, 0x01, 0x00};
}

Bytes Comment(const std::vector<std::string>& subBlocks) {
    Bytes bytes = {0x21, 0xFE};
    for (const std::string& text : subBlocks) {
        bytes.push_back((uint8_t)text.size());
        bytes.insert(bytes.end(), text.begin(), text.end());
    }
    bytes.push_back(0x00);
    return bytes;
}

Bytes WithoutLast(Bytes bytes, size_t count) {
    bytes.resize(bytes.size() - count);
    return bytes;
}

const Bytes kTrailer = {0x3B};
const Bytes kGraphicControl = {0x21, 0xF9, 0x04, 0x09, 0x0A, 0x00, 0x03, 0x00};
const Bytes kEmptyComment = {0x21, 0xFE, 0x00};

Bytes LoopExtension() {
    const char* id = "NETSCAPE2.0";
    return Bytes{0x21, 0xFF, 0x0B} + Bytes(id, id + 11) + Bytes{0x03, 0x01, 0x00, 0x00, 0x00};
}

Bytes ApplicationIdentifierOnly() {
    const char* id = "XMP DataXMP";
    return Bytes{0x21, 0xFF, 0x0B} + Bytes(id, id + 11) + Bytes{0x00};
}

std::string LongText(size_t length) {
    std::string text;
    for (size_t i = 0; i < length; i++) text.push_back((char)('A' + i % 26));
    return text;
}

// --- Expected records ---------------------------------------------------------------------------

struct Field {
    int offset;
    int width;  // bytes, 2 or 4
    uint32_t value;
};

std::vector<Field> ImageFields(uint32_t depth, uint32_t width, uint32_t height, uint32_t rowBytes,
                               uint32_t imageBytes, uint32_t interlaced = 0) {
    return {{GIF_INFO_COLOR_DEPTH, 2, depth},      {GIF_INFO_WIDTH, 4, width},
            {GIF_INFO_HEIGHT, 4, height},          {GIF_INFO_ROW_BYTES, 4, rowBytes},
            {GIF_INFO_IMAGE_BYTES, 4, imageBytes}, {GIF_INFO_INTERLACE_FLAG, 2, interlaced}};
}

std::vector<Field> StreamFields(uint32_t version, uint32_t imageCount) {
    return {{GIF_INFO_VERSION, 2, version}, {GIF_INFO_IMAGE_COUNT, 2, imageCount}};
}

std::vector<Field> operator+(std::vector<Field> a, const std::vector<Field>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// What the caller's record holds before the call: no two neighbouring bytes alike, so a field
// written at a wrong offset or width shows.
Bytes CallerRecord() {
    Bytes record(GIF_INFO_RECORD_SIZE);
    for (size_t i = 0; i < record.size(); i++) record[i] = (uint8_t)(0x80 | (i * 37 % 127));
    return record;
}

Bytes ExpectedRecord(const std::vector<Field>& fields, const std::string& commentBytes) {
    Bytes record = CallerRecord();
    for (const Field& field : fields) {
        for (int i = 0; i < field.width; i++) {
            record[field.offset + i] = (uint8_t)(field.value >> (8 * i));
        }
    }
    memcpy(record.data() + GIF_INFO_COMMENT_TEXT, commentBytes.data(), commentBytes.size());
    // A walked stream (its fields written) without a comment gives the empty one.
    if (!fields.empty() && commentBytes.empty()) record[GIF_INFO_COMMENT_TEXT] = 0;
    return record;
}

struct ScanRun {
    int32_t result;
    int status;
    Bytes record;
};

// Scans bytes from a memory block into a record placed at an odd address, as a caller's record
// may be.
ScanRun ScanBytes(const Bytes& stream, int32_t imageIndex) {
    HGLOBAL memory = MakeMemoryBlock(stream);
    EXPECT_NE(memory, nullptr);
    Bytes space = Bytes(1, 0) + CallerRecord();
    ScanRun run;
    run.result = ScanGifInfo(nullptr, memory, imageIndex, space.data() + 1);
    run.status = GetLastHostStatus();
    run.record.assign(space.begin() + 1, space.end());
    GlobalFree(memory);
    return run;
}

void ExpectRecord(const Bytes& actual, const Bytes& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (size_t i = 0; i < actual.size(); i++) {
        if (actual[i] != expected[i]) {
            ADD_FAILURE() << "record byte " << i << " is " << (int)actual[i] << ", expected "
                          << (int)expected[i];
            return;
        }
    }
}

struct InfoCase {
    const char* name;
    Bytes stream;
    int32_t imageIndex;
    int32_t result;
    int status;
    std::vector<Field> fields;  // every field the scan writes, with its value
    std::string commentBytes;   // bytes written from the comment's offset on, NULs included
};

std::vector<InfoCase> InfoCases() {
    const Bytes threeImages = Header(0x91) + Image(4, 10) + Image(5, 20) + Image(6, 30) + kTrailer;
    const std::string longText = LongText(3000);
    std::vector<std::string> longBlocks;
    for (int i = 0; i < 12; i++) longBlocks.push_back(longText.substr(250 * i, 250));
    const Bytes unknownWithImage = Bytes{0x21, 0x2A, 0x0D} + Descriptor(5, 6) +
                                   Bytes{0x02, 0x01, 0x00} + Bytes{0x00} + kTrailer;

    // clang-format off
    return {
        {"GIF87a", Header(0x80, "GIF87a") + Image(8, 8) + kTrailer, 0, 8, 0,
         StreamFields(6, 1) + ImageFields(1, 8, 8, 4, 32), ""},
        {"three images, the second asked for", threeImages, 1, 60, 0,
         StreamFields(7, 3) + ImageFields(2, 5, 20, 4, 80), ""},
        {"index beyond the last image", threeImages, 5, 60, 0, StreamFields(7, 3), ""},
        {"negative index reports the first image", threeImages, -3, 60, 0,
         StreamFields(7, 3) + ImageFields(2, 4, 10, 4, 40), ""},
        {"index -1 reports the first image", threeImages, -1, 60, 0,
         StreamFields(7, 3) + ImageFields(2, 4, 10, 4, 40), ""},
        {"screen 0x91, image without local table", Header(0x91) + Image(10, 7) + kTrailer, 0, 7,
         0, StreamFields(7, 1) + ImageFields(2, 10, 7, 4, 28), ""},
        {"an earlier 256-entry local table raises the depth",
         Header(0x91) + Image(3, 3, 0x87) + Image(10, 7) + kTrailer, 1, 10, 0,
         StreamFields(7, 2) + ImageFields(8, 10, 7, 12, 84), ""},
        {"a later local table does not", Header(0x91) + Image(10, 7) + Image(3, 3, 0x87) + kTrailer,
         0, 10, 0, StreamFields(7, 2) + ImageFields(2, 10, 7, 4, 28), ""},
        {"width 33 at depth 1", Header(0x80) + Image(33, 2) + kTrailer, 0, 2, 0,
         StreamFields(7, 1) + ImageFields(1, 33, 2, 8, 16), ""},
        {"colour resolution above the table's size", Header(0xF0) + Image(10, 1) + kTrailer, 0,
         1, 0, StreamFields(7, 1) + ImageFields(8, 10, 1, 12, 12), ""},
        // Bits 0 to 2 of the screen count even when bit 7 announces no table.
        {"global size field without a global table", Header(0x05) + Image(10, 1) + kTrailer, 0,
         1, 0, StreamFields(7, 1) + ImageFields(6, 10, 1, 8, 8), ""},
        {"a smaller local table leaves the depth", Header(0xF7) + Image(9, 2, 0x80) + kTrailer, 0,
         2, 0, StreamFields(7, 1) + ImageFields(8, 9, 2, 12, 24), ""},
        {"interlaced image", Header(0x80) + Image(10, 2, 0x40) + kTrailer, 0, 2, 0,
         StreamFields(7, 1) + ImageFields(1, 10, 2, 4, 8, 1), ""},
        {"largest image: image bytes saturate",
         Header(0x80) + Image(65535, 65535, 0x87) + kTrailer, 0, 65535, 0,
         StreamFields(7, 1) + ImageFields(8, 65535, 65535, 65536, INT32_MAX), ""},
        {"extensions before the image",
         Header(0x91) + LoopExtension() + kGraphicControl + Image(3, 4) + kTrailer, 0, 4, 0,
         StreamFields(7, 1) + ImageFields(2, 3, 4, 4, 16), ""},

        {"two comments: the last one stays",
         Header(0x80) + Comment({"abc"}) + Comment({"de"}) + Image(1, 1) + kTrailer, 5, 1, 0,
         StreamFields(7, 1), std::string("de\0\0", 4)},
        {"an empty comment leaves the text", Header(0x80) + Comment({"abc"}) + kEmptyComment +
         kTrailer, 0, 0, 0, StreamFields(7, 0), std::string("abc\0", 4)},
        {"comment over sub-blocks", Header(0x80) + Comment({"ab", "cd", "e"}) + kTrailer, 0, 0, 0,
         StreamFields(7, 0), std::string("abcde\0", 6)},
        {"comment of 3000 characters keeps 2047", Header(0x80) + Comment(longBlocks) + kTrailer, 0,
         0, 0, StreamFields(7, 0), longText.substr(0, 2047) + std::string(1, '\0')},
        // The capture takes the zero at end, like every fetch, and stops there.
        {"comment cut by the end of the stream", Header(0x80) + Bytes{0x21, 0xFE, 0x05, 'a', 'b'},
         0, 0, 0, StreamFields(7, 0), std::string("ab\0\0", 4)},
        {"comment between a graphic control and its image",
         Header(0x80) + kGraphicControl + Comment({"x"}) + Image(2, 3) + kTrailer, 0, 3, 0,
         StreamFields(7, 1) + ImageFields(1, 2, 3, 4, 12), std::string("x\0", 2)},

        {"image data of a terminator only",
         Header(0x91) + Descriptor(2, 3) + Bytes{0x02, 0x00} + Image(4, 5) + kTrailer, 1, 8, 0,
         StreamFields(7, 2) + ImageFields(2, 4, 5, 4, 20), ""},
        {"no image", Header(0x91) + kTrailer, 0, 0, 0, StreamFields(7, 0), ""},
        // The unknown label's body is walked byte by byte, and the 0x2C in it starts an image.
        {"0x2C inside an unknown extension", Header(0x91) + unknownWithImage, 0, 6, 0,
         StreamFields(7, 1) + ImageFields(2, 5, 6, 4, 24), ""},
        {"empty comment and identifier-only application extension",
         Header(0x80) + kEmptyComment + Image(2, 2) + ApplicationIdentifierOnly() + Image(3, 3) +
             kTrailer,
         1, 5, 0, StreamFields(7, 2) + ImageFields(1, 3, 3, 4, 12), ""},
        {"junk between blocks is stepped over",
         Header(0x80) + Bytes{0x00, 0xFF, 0x3A, 0x2B} + Image(2, 2) + Bytes{0x01, 0x02} +
             Image(3, 3) + kTrailer,
         1, 5, 0, StreamFields(7, 2) + ImageFields(1, 3, 3, 4, 12), ""},
        {"nothing is read after the trailer",
         Header(0x80) + Image(2, 2) + kTrailer + Image(3, 3) + kTrailer, 1, 2, 0,
         StreamFields(7, 1), ""},

        {"no trailer", Header(0x91) + Image(3, 4), 0, 4, 0,
         StreamFields(7, 1) + ImageFields(2, 3, 4, 4, 16), ""},
        {"cut inside an image descriptor",
         Header(0x91) + Bytes{0x2C, 0x00, 0x00, 0x00, 0x00, 0x07, 0x00, 0x05}, 0, 5, 0,
         StreamFields(7, 1) + ImageFields(2, 7, 5, 4, 20), ""},
        {"cut right after the image introducer", Header(0x91) + Bytes{0x2C}, 0, 0, 0,
         StreamFields(7, 1) + ImageFields(2, 0, 0, 0, 0), ""},
        {"cut inside a local colour table",
         Header(0x80) + Bytes{0x2C, 0, 0, 0, 0, 2, 0, 2, 0, 0x87, 0x11, 0x22}, 0, 2, 0,
         StreamFields(7, 1) + ImageFields(8, 2, 2, 4, 8), ""},
        {"cut inside the global colour table", WithoutLast(Header(0x91), 5), 0, 0, 0,
         StreamFields(7, 0), ""},
        {"signature only", Bytes{'G', 'I', 'F', '8', '9', 'a'}, 0, 0, 0, StreamFields(7, 0), ""},
        {"extension introducer as the last byte", Header(0x80) + Bytes{0x21}, 0, 0, 0,
         StreamFields(7, 0), ""},
        {"graphic control cut short", Header(0x80) + Bytes{0x21, 0xF9, 0x04, 0x01}, 0, 0, 0,
         StreamFields(7, 0), ""},

        {"empty stream", {}, 0, 0, GIF_STATUS_FAILURE, {}, ""},
        {"signature cut short", Bytes{'G', 'I', 'F', '8', '9'}, 0, 0, GIF_STATUS_FAILURE, {}, ""},
        {"unknown version", Header(0x80, "GIF88a") + Image(2, 2) + kTrailer, 0, 0,
         GIF_STATUS_FAILURE, {}, ""},
        {"lower-case signature", Header(0x80, "gif89a") + Image(2, 2) + kTrailer, 0, 0,
         GIF_STATUS_FAILURE, {}, ""},
        {"not a GIF at all", Bytes{'B', 'M', 0x36, 0, 0, 0, 0, 0, 0, 0, 0x36}, 0, 0,
         GIF_STATUS_FAILURE, {}, ""},
    };
    // clang-format on
}

class InfoScanTest : public LeakCheckedTest {};

TEST_F(InfoScanTest, FillsTheRecordForEachCase) {
    for (const InfoCase& c : InfoCases()) {
        SCOPED_TRACE(c.name);
        ResetHostControls();
        ScanRun run = ScanBytes(c.stream, c.imageIndex);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.status, c.status);
        ExpectRecord(run.record, ExpectedRecord(c.fields, c.commentBytes));
        EXPECT_EQ(CountOpenHostFiles(), 0);
    }
}

// More images than the record's 16-bit count holds, each of the largest height: the count and
// the sum of heights saturate instead of wrapping, and the last image can still be asked for.
TEST_F(InfoScanTest, CountsAndHeightsSaturate) {
    const int images = 70000;
    Bytes stream = Header(0x80);
    const Bytes tall = Descriptor(3, 65535) + Bytes{0x02, 0x00};
    for (int i = 0; i < images - 1; i++) stream.insert(stream.end(), tall.begin(), tall.end());
    stream = stream + Descriptor(9, 65535) + Bytes{0x02, 0x00} + kTrailer;
    ScanRun run = ScanBytes(stream, images - 1);
    EXPECT_EQ(run.result, INT32_MAX);
    EXPECT_EQ(run.status, GIF_STATUS_SUCCESS);
    ExpectRecord(
        run.record,
        ExpectedRecord(StreamFields(7, 65535) + ImageFields(1, 9, 65535, 4, 4 * 65535), ""));
}

// The same walk whether the stream is a file or a memory block, and the Part of the protocol the
// information entry relies on: it answers 1 exactly when the scan's sum is above 0.
TEST_F(InfoScanTest, StatusesOverFiles) {
    struct {
        const char* name;
        Bytes stream;
        int32_t imageIndex;
        bool positive;
        int status;
        // clang-format off
    } cases[] = {
        {"index beyond the last image", Header(0x80) + Image(2, 3) + kTrailer, 4, true, 0},
        {"index -1", Header(0x80) + Image(2, 3) + kTrailer, -1, true, 0},
        {"header and trailer only", Header(0x80) + kTrailer, 0, false, 0},
        {"images of height 0 only", Header(0x80) + Image(2, 0) + kTrailer, 0, false, 0},
        {"not a GIF", Bytes{'P', 'N', 'G', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, false, 6},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = TempPath("scan.gif");
        WriteFileBytes(name, c.stream);
        WideString path = ToWide(name);
        Bytes record = CallerRecord();
        ResetHostControls();
        int32_t sum = ScanGifInfo(path.c_str(), nullptr, c.imageIndex, record.data());
        EXPECT_EQ(sum > 0, c.positive);
        EXPECT_EQ(GetLastHostStatus(), c.status);
        EXPECT_EQ(CountOpenHostFiles(), 0);
        ScanRun fromMemory = ScanBytes(c.stream, c.imageIndex);
        EXPECT_EQ(fromMemory.result, sum);
        EXPECT_EQ(fromMemory.record, record);
    }
}

TEST_F(InfoScanTest, NullRecordFailsWithoutReading) {
    HGLOBAL memory = MakeMemoryBlock(Header(0x80) + Image(2, 3) + kTrailer);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(ScanGifInfo(nullptr, memory, 0, nullptr), 0);
    EXPECT_EQ(GetLastHostStatus(), GIF_STATUS_FAILURE);
    EXPECT_EQ(CountHostCalls("DataFileReadOpenEx"), 0);
    GlobalFree(memory);
}

TEST_F(InfoScanTest, MissingFileFailsAndLeavesTheRecord) {
    WideString path = ToWide(TempPath("absent.gif"));
    Bytes record = CallerRecord();
    EXPECT_EQ(ScanGifInfo(path.c_str(), nullptr, 0, record.data()), 0);
    EXPECT_EQ(GetLastHostStatus(), GIF_STATUS_FAILURE);
    EXPECT_EQ(record, CallerRecord());
}

// A read cut short or any allocation or lock failing: status 6, the record as it was, nothing
// held; once no failure hits the load, the scan succeeds.
TEST_F(InfoScanTest, LoadFailuresLeaveTheRecord) {
    Bytes stream = Header(0x80) + Image(2, 3) + kTrailer;
    stream.resize(40000, 0x00);  // trailing zeros after the trailer: two reads
    HGLOBAL memory = MakeMemoryBlock(stream);
    ASSERT_NE(memory, nullptr);
    int live = LiveGlobalBlocks();
    for (int k = 1; k <= 2; k++) {
        SCOPED_TRACE(k);
        ResetHostControls();
        ShortReadAt(k);
        Bytes record = CallerRecord();
        EXPECT_EQ(ScanGifInfo(nullptr, memory, 0, record.data()), 0);
        EXPECT_EQ(GetLastHostStatus(), GIF_STATUS_FAILURE);
        EXPECT_EQ(record, CallerRecord());
        EXPECT_EQ(LiveGlobalBlocks(), live);
    }
    if (HaveGlobalCounters()) {
        for (void (*inject)(int) : {FailGlobalAllocAt, FailGlobalLockAt}) {
            bool scanned = false;
            for (int k = 1; k <= 50 && !scanned; k++) {
                SCOPED_TRACE(k);
                ResetHostControls();
                ResetGlobalFaults();
                inject(k);
                Bytes record = CallerRecord();
                scanned = ScanGifInfo(nullptr, memory, 0, record.data()) == 3;
                EXPECT_EQ(GetLastHostStatus(), scanned ? GIF_STATUS_SUCCESS : GIF_STATUS_FAILURE);
                if (!scanned) {
                    EXPECT_EQ(record, CallerRecord());
                }
                EXPECT_EQ(LiveGlobalBlocks(), live);
                EXPECT_EQ(LockedGlobalBlocks(), 0);
                EXPECT_EQ(CountOpenHostFiles(), 0);
            }
            EXPECT_TRUE(scanned);
        }
        ResetGlobalFaults();
    }
    GlobalFree(memory);
}

// Every cut of a stream with each kind of block, and many random damages to it: each scan ends
// (a sanitizer build also sees that no read leaves the stream's padded block), succeeds exactly
// when the signature is intact, and leaves nothing held.
TEST_F(InfoScanTest, CutAndDamagedStreamsScanSafely) {
    const Bytes base =
        Header(0x91) + LoopExtension() + Comment({"first", "second"}) + kGraphicControl +
        Image(5, 3, 0x85) +
        Bytes{0x21, 0x01, 0x0C, 0, 0, 0, 0, 8, 0, 8, 0, 8, 8, 1, 0, 0x02, 'h', 'i', 0x00} +
        Image(7, 2, 0x40) + kTrailer;
    std::vector<Bytes> streams;
    for (size_t length = 0; length <= base.size(); length++) {
        streams.push_back(Bytes(base.begin(), base.begin() + (long)length));
    }
    uint32_t seed = 12345;
    auto next = [&seed]() { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int i = 0; i < 3000; i++) {
        Bytes damaged = base;
        for (int k = 0, n = 1 + next() % 4; k < n; k++) {
            damaged[6 + next() % (damaged.size() - 6)] = (uint8_t)next();
        }
        damaged.resize(6 + next() % (damaged.size() - 5));
        streams.push_back(damaged);
    }
    int live = LiveGlobalBlocks();
    for (const Bytes& stream : streams) {
        bool signature = stream.size() >= 6 && memcmp(stream.data(), "GIF89a", 6) == 0;
        ScanRun run = ScanBytes(stream, 1);
        ASSERT_EQ(run.status, signature ? GIF_STATUS_SUCCESS : GIF_STATUS_FAILURE) << stream.size();
        ASSERT_GE(run.result, 0);
        ASSERT_EQ(LiveGlobalBlocks(), live);
        ASSERT_EQ(CountOpenHostFiles(), 0);
    }
}

// The host sees the failure status first and success last, and every stream opened is closed.
TEST_F(InfoScanTest, StatusBracketsTheCall) {
    HGLOBAL memory = MakeMemoryBlock(Header(0x80) + Image(2, 3) + kTrailer);
    ASSERT_NE(memory, nullptr);
    Bytes record = CallerRecord();
    RecordHostCalls(1);
    EXPECT_EQ(ScanGifInfo(nullptr, memory, 0, record.data()), 3);
    std::string log = GetHostCallLog();
    RecordHostCalls(0);
    EXPECT_EQ(log.find("SetErrorStatus 6"), 0u) << log;
    EXPECT_EQ(log.rfind("SetErrorStatus"), log.find("SetErrorStatus 0")) << log;
    EXPECT_EQ(CountHostCalls("DataFileReadOpenEx"), 1);
    EXPECT_EQ(CountHostCalls("DataFileCloseEx"), 1);
    GlobalFree(memory);
}

}  // namespace
