// Tests of the reader's source buffer: loading a stream whole into its padded block, the work
// buffers and their release on every failure, and the bounded walks over sub-block chains and
// extensions, run over small byte strings with the padding a loaded stream has.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dib_layout.h"
#include "extensions.h"
#include "lzw_table.h"
#include "source_buffer.h"
#include "test_support.h"
#include "ws_controls.h"

namespace {

enum WalkKind { SKIP_SUB_BLOCKS, PARSE_EXTENSION };

const FrameControl kUntouched = {5, 42};

struct WalkCase {
    const char* name;
    WalkKind kind;
    Bytes bytes;            // the stream; the walk starts on its first byte
    size_t cursorAfter;     // bytes from the start; bytes.size() + 1 is end + 1
    int64_t consumedAfter;  // growth of consumed, -1 when not looked at
    FrameControl control;   // what the caller's FrameControl holds after the walk
};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes Text(const char* text) { return Bytes(text, text + strlen(text)); }

std::vector<WalkCase> WalkCases() {
    const Bytes plainTextGrid = {0x0C, 0, 0, 0, 0, 8, 0, 8, 0, 8, 8, 1, 0};
    // clang-format off
    return {
        {"chain of one sub-block ends on the next block", SKIP_SUB_BLOCKS,
         {0x03, 0x61, 0x62, 0x63, 0x00, 0x2C}, 5, 5, kUntouched},
        {"terminator alone", SKIP_SUB_BLOCKS, {0x00, 0x2C}, 1, 1, kUntouched},
        {"two sub-blocks", SKIP_SUB_BLOCKS, {0x02, 0xAA, 0xBB, 0x01, 0xCC, 0x00, 0x3B}, 6, 6,
         kUntouched},
        // The size claims 5 bytes, 2 remain: the skip takes them and the zero at end, and stops.
        {"size beyond the end stops at end + 1", SKIP_SUB_BLOCKS, {0x05, 0x61, 0x62}, 4, 4,
         kUntouched},
        {"chain without terminator", SKIP_SUB_BLOCKS, {0x01, 0x61}, 3, 3, kUntouched},
        // The only fetchable byte is the padding zero at end, which reads as a terminator.
        {"empty stream", SKIP_SUB_BLOCKS, {}, 1, 1, kUntouched},

        // The label's step is not counted in consumed.
        {"graphic control: disposal 1, transparent 7", PARSE_EXTENSION,
         {0xF9, 0x04, 0x05, 0x0A, 0x00, 0x07, 0x00}, 7, 6, {1, 7}},
        {"graphic control without transparency", PARSE_EXTENSION,
         {0xF9, 0x04, 0x08, 0x00, 0x00, 0x07, 0x00}, 7, 6, {2, -1}},
        {"graphic control: disposal 7 from the top bits", PARSE_EXTENSION,
         {0xF9, 0x04, 0xFD, 0x00, 0x00, 0x00, 0x00}, 7, 6, {7, 0}},
        // The block is read as 4 bytes whatever its size byte says; its fifth byte is the size
        // of a following sub-block.
        {"graphic control with size 5", PARSE_EXTENSION,
         {0xF9, 0x05, 0x09, 0x00, 0x00, 0x03, 0x02, 0xAA, 0xBB, 0x00, 0x2C}, 10, 9, {2, 3}},
        // The delay's low byte is the zero at end; the high byte and the index read 0xFF.
        {"graphic control cut after its packed byte", PARSE_EXTENSION, {0xF9, 0x04, 0x01}, 4, 3,
         {0, 255}},
        {"graphic control cut after its label", PARSE_EXTENSION, {0xF9}, 2, 1, {7, 255}},
        {"empty comment", PARSE_EXTENSION, {0xFE, 0x00, 0x2C}, 2, 1, kUntouched},
        {"comment of two sub-blocks", PARSE_EXTENSION,
         {0xFE, 0x02, 0x61, 0x62, 0x01, 0x63, 0x00, 0x3B}, 7, 6, kUntouched},
        {"comment cut inside its text", PARSE_EXTENSION, {0xFE, 0x03, 0x61, 0x62}, 5, 4,
         kUntouched},
        {"application extension with a loop sub-block", PARSE_EXTENSION,
         Concat({{0xFF, 0x0B}, Text("NETSCAPE2.0"), {0x03, 0x01, 0x00, 0x00, 0x00}}), 18, 17,
         kUntouched},
        {"application identifier only", PARSE_EXTENSION,
         Concat({{0xFF, 0x0B}, Text("NETSCAPE2.0"), {0x00, 0x2C}}), 14, 13, kUntouched},
        // The identifier block's size is taken blind, so a zero there does not end the chain.
        {"application extension with an empty first sub-block", PARSE_EXTENSION,
         {0xFF, 0x00, 0x02, 0xAA, 0xBB, 0x00, 0x2C}, 6, 5, kUntouched},
        {"application extension cut after its label", PARSE_EXTENSION, {0xFF}, 2, 1, kUntouched},
        {"plain text", PARSE_EXTENSION,
         Concat({{0x01}, plainTextGrid, {0x03, 0x61, 0x62, 0x63, 0x00, 0x3B}}), 19, 18,
         kUntouched},
        // An unknown extension's body is left to the block loop.
        {"unknown label", PARSE_EXTENSION, {0x2A, 0x03, 0x2C, 0x00, 0x00, 0x00}, 1, 0,
         kUntouched},
        {"unknown label at the end", PARSE_EXTENSION, {0x2A}, 1, 0, kUntouched},
    };
    // clang-format on
}

// A context over bytes laid out as a loaded stream is: the bytes, then the padding zeros. The
// buffer is exactly that long, so a sanitizer build sees any read beyond the padding.
struct PaddedStream {
    Bytes buffer;
    ReaderContext context = {};
    explicit PaddedStream(const Bytes& bytes) : buffer(bytes) {
        buffer.resize(bytes.size() + SOURCE_PADDING, 0);
        context.cursor = buffer.data();
        context.end = buffer.data() + bytes.size();
    }
    size_t Offset() const { return (size_t)(context.cursor - buffer.data()); }
};

TEST(SourceWalkTest, WalksEachCaseToItsEnd) {
    for (const WalkCase& c : WalkCases()) {
        SCOPED_TRACE(c.name);
        PaddedStream stream(c.bytes);
        stream.context.consumed = 100;
        FrameControl control = kUntouched;
        if (c.kind == SKIP_SUB_BLOCKS) {
            SkipSubBlocks(&stream.context);
        } else {
            ParseExtension(c.bytes.empty() ? 0 : c.bytes[0], &stream.context, &control);
        }
        EXPECT_EQ(stream.Offset(), c.cursorAfter);
        if (c.consumedAfter >= 0) {
            EXPECT_EQ(stream.context.consumed - 100, c.consumedAfter);
        }
        EXPECT_EQ(control.disposal, c.control.disposal);
        EXPECT_EQ(control.transparentIndex, c.control.transparentIndex);
    }
}

// Beyond end every walk is a no-op: nothing is fetched, nothing moves.
TEST(SourceWalkTest, WalksBeyondEndChangeNothing) {
    const Bytes bytes = {0x02, 0x61};
    for (uint8_t label : {0xF9, 0xFE, 0xFF, 0x01, 0x2A}) {
        SCOPED_TRACE(label);
        PaddedStream stream(bytes);
        stream.context.cursor = stream.context.end + 1;
        FrameControl control = kUntouched;
        ParseExtension(label, &stream.context, &control);
        EXPECT_EQ(stream.Offset(), bytes.size() + 1);
        EXPECT_EQ(stream.context.consumed, 0);
        if (label != 0xF9) {
            EXPECT_EQ(control.disposal, kUntouched.disposal);
        }
    }
    PaddedStream stream(bytes);
    stream.context.cursor = stream.context.end + 1;
    SkipSubBlocks(&stream.context);
    EXPECT_EQ(stream.Offset(), bytes.size() + 1);
    EXPECT_EQ(stream.context.consumed, 0);
}

TEST(SourceWalkTest, FetchTakesTheZeroAtEndThenStops) {
    PaddedStream stream({0x7F});
    uint8_t value = 0;
    ASSERT_EQ(FetchByte(&stream.context, &value), 1);
    EXPECT_EQ(value, 0x7F);
    value = 0x55;
    ASSERT_EQ(FetchByte(&stream.context, &value), 1);
    EXPECT_EQ(value, 0);
    value = 0x55;
    EXPECT_EQ(FetchByte(&stream.context, &value), 0);
    EXPECT_EQ(value, 0x55);
    EXPECT_EQ(stream.Offset(), 2u);
    EXPECT_EQ(stream.context.consumed, 2);
}

// A long chain of full sub-blocks: the skip is bounded per sub-block, not per byte, and lands
// exactly on the byte behind the terminator.
TEST(SourceWalkTest, SkipsALongChain) {
    Bytes bytes;
    for (int i = 0; i < 4000; i++) {
        bytes.push_back(0xFF);
        bytes.insert(bytes.end(), 255, (uint8_t)i);
    }
    bytes.push_back(0x00);
    bytes.push_back(0x3B);
    PaddedStream stream(bytes);
    SkipSubBlocks(&stream.context);
    EXPECT_EQ(stream.Offset(), bytes.size() - 1);
    EXPECT_EQ(stream.context.consumed, (int64_t)bytes.size() - 1);
}

class SourceBufferTest : public LeakCheckedTest {
protected:
    // A stream of the given size whose bytes tell their position, so a misplaced chunk shows.
    static Bytes Pattern(size_t size) {
        Bytes bytes(size);
        for (size_t i = 0; i < size; i++) bytes[i] = (uint8_t)(i * 7 + i / 251);
        return bytes;
    }

    // Loads bytes from a memory block (or a file with asFile) and checks the block against
    // them; returns the __hreadEx counts the host saw.
    std::vector<int> LoadAndCheck(const Bytes& bytes, bool asFile) {
        HGLOBAL memory = nullptr;
        WideString path;
        if (asFile) {
            std::string name = TempPath("stream.gif");
            WriteFileBytes(name, bytes);
            path = ToWide(name);
        } else {
            memory = MakeMemoryBlock(bytes);
            EXPECT_NE(memory, nullptr);
        }
        ReaderContext context = {};
        RecordHostCalls(1);
        int loaded = LoadSourceBuffer(asFile ? path.c_str() : nullptr, memory, &context);
        std::string log = GetHostCallLog();
        RecordHostCalls(0);
        EXPECT_EQ(loaded, 1);
        if (loaded) {
            EXPECT_NE(context.sourceHandle, nullptr);
            EXPECT_EQ((size_t)(context.end - context.cursor), bytes.size());
            if (HaveGlobalCounters()) {
                EXPECT_EQ(GlobalSize(context.sourceHandle), bytes.size() + SOURCE_PADDING);
            }
            EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), context.cursor));
            for (int i = 0; i < SOURCE_PADDING; i++) EXPECT_EQ(context.end[i], 0) << i;
            EXPECT_EQ(CountOpenHostFiles(), 0);
        }
        FreeWorkBuffers(&context);
        EXPECT_EQ(context.sourceHandle, nullptr);
        if (memory) GlobalFree(memory);
        return ReadCounts(log);
    }

    // The counts of the __hreadEx lines of a host call log, in order.
    static std::vector<int> ReadCounts(const std::string& log) {
        std::vector<int> counts;
        size_t at = 0;
        while ((at = log.find("__hreadEx", at)) != std::string::npos) {
            size_t lineEnd = log.find('\n', at);
            std::string line =
                log.substr(at, lineEnd == std::string::npos ? std::string::npos : lineEnd - at);
            size_t space = line.find_last_of(' ');
            counts.push_back(space == std::string::npos ? -1 : atoi(line.c_str() + space + 1));
            at += 9;
        }
        return counts;
    }
};

TEST_F(SourceBufferTest, ReadsInChunksOf32767) {
    struct {
        size_t size;
        std::vector<int> reads;
        // clang-format off
    } cases[] = {
        {0, {}},
        {1, {1}},
        {32766, {32766}},
        {32767, {32767}},
        {32768, {32767, 1}},
        {65535, {32767, 32767, 1}},
        {100000, {32767, 32767, 32767, 1699}},
    };
    // clang-format on
    for (const auto& c : cases) {
        for (bool asFile : {false, true}) {
            SCOPED_TRACE(std::to_string(c.size) + (asFile ? " bytes, file" : " bytes, memory"));
            if (c.size == 0 && !asFile && !LocksEmptyMovableBlocks()) continue;
            std::vector<int> reads = LoadAndCheck(Pattern(c.size), asFile);
            EXPECT_EQ(reads, c.reads);
        }
    }
}

TEST_F(SourceBufferTest, EmptyStreamIsTenZeroBytes) {
    WriteFileBytes(TempPath("empty.gif"), Bytes());
    WideString path = ToWide(TempPath("empty.gif"));
    ReaderContext context = {};
    ASSERT_EQ(LoadSourceBuffer(path.c_str(), nullptr, &context), 1);
    EXPECT_EQ(context.cursor, context.end);
    for (int i = 0; i < SOURCE_PADDING; i++) EXPECT_EQ(context.end[i], 0);
    FreeWorkBuffers(&context);
}

// A read one byte short at any of the three reads fails the load and leaves nothing held.
TEST_F(SourceBufferTest, ShortReadFailsAndFreesTheBlock) {
    for (int failing = 1; failing <= 3; failing++) {
        SCOPED_TRACE(failing);
        ResetHostControls();
        HGLOBAL memory = MakeMemoryBlock(Pattern(65535));
        ASSERT_NE(memory, nullptr);
        int live = LiveGlobalBlocks();
        ShortReadAt(failing);
        ReaderContext context = {};
        EXPECT_EQ(LoadSourceBuffer(nullptr, memory, &context), 0);
        EXPECT_EQ(context.sourceHandle, nullptr);
        EXPECT_EQ(CountOpenHostFiles(), 0);
        EXPECT_EQ(CountHostCalls("__hreadEx"), failing);
        EXPECT_EQ(CountHostCalls("DataFileCloseEx"), 1);
        if (HaveGlobalCounters()) {
            EXPECT_EQ(LiveGlobalBlocks(), live);
        }
        GlobalFree(memory);
    }
}

TEST_F(SourceBufferTest, MissingFileFails) {
    WideString path = ToWide(TempPath("absent.gif"));
    ReaderContext context = {};
    EXPECT_EQ(LoadSourceBuffer(path.c_str(), nullptr, &context), 0);
    EXPECT_EQ(context.sourceHandle, nullptr);
    EXPECT_EQ(CountOpenHostFiles(), 0);
}

// Every allocation and every lock the load makes, the host's own included, failed in turn:
// each failure leaves nothing allocated, locked or open, until the load gets through.
TEST_F(SourceBufferTest, EveryMemoryFailureLeavesNothing) {
    if (!HaveGlobalCounters()) GTEST_SKIP() << "needs the POSIX layer's fault injection";
    HGLOBAL memory = MakeMemoryBlock(Pattern(40000));
    ASSERT_NE(memory, nullptr);
    int live = LiveGlobalBlocks();
    for (void (*inject)(int) : {FailGlobalAllocAt, FailGlobalLockAt}) {
        bool loaded = false;
        for (int k = 1; k <= 50 && !loaded; k++) {
            SCOPED_TRACE(k);
            ResetGlobalFaults();
            inject(k);
            ReaderContext context = {};
            loaded = LoadSourceBuffer(nullptr, memory, &context) == 1;
            EXPECT_EQ(context.sourceHandle != nullptr, loaded);
            FreeWorkBuffers(&context);
            EXPECT_EQ(CountOpenHostFiles(), 0);
            EXPECT_EQ(LiveGlobalBlocks(), live);
            EXPECT_EQ(LockedGlobalBlocks(), 0);
        }
        EXPECT_TRUE(loaded);
    }
    ResetGlobalFaults();
    GlobalFree(memory);
}

TEST_F(SourceBufferTest, WorkBuffersAreZeroedAndReleased) {
    ReaderContext context = {};
    ASSERT_EQ(AllocWorkBuffers(&context), 1);
    const uint8_t* buffers[] = {context.stringTable, (const uint8_t*)context.globalPalette,
                                (const uint8_t*)context.localPalette};
    const size_t sizes[] = {DECODE_TABLE_BYTES, PALETTE_BYTES, PALETTE_BYTES};
    for (int b = 0; b < 3; b++) {
        ASSERT_NE(buffers[b], nullptr) << b;
        for (size_t i = 0; i < sizes[b]; i++) ASSERT_EQ(buffers[b][i], 0) << b << " " << i;
    }
    if (HaveGlobalCounters()) {
        EXPECT_EQ(LockedGlobalBlocks(), 3);
    }
    FreeWorkBuffers(&context);
    EXPECT_EQ(context.tableHandle, nullptr);
    EXPECT_EQ(context.localPaletteHandle, nullptr);
    EXPECT_EQ(context.stringTable, nullptr);
    FreeWorkBuffers(&context);  // a second release finds nothing to free
}

// The k-th allocation (or lock) failing: the routine stops there with that handle null and the
// later ones untouched, and FreeWorkBuffers releases what came before.
TEST_F(SourceBufferTest, WorkBufferFailureStopsAtThatBuffer) {
    if (!HaveGlobalCounters()) GTEST_SKIP() << "needs the POSIX layer's fault injection";
    int live = LiveGlobalBlocks();
    for (void (*inject)(int) : {FailGlobalAllocAt, FailGlobalLockAt}) {
        for (int k = 1; k <= 3; k++) {
            SCOPED_TRACE(k);
            ResetGlobalFaults();
            inject(k);
            ReaderContext context = {};
            EXPECT_EQ(AllocWorkBuffers(&context), 0);
            HGLOBAL handles[] = {context.tableHandle, context.globalPaletteHandle,
                                 context.localPaletteHandle};
            for (int b = 0; b < 3; b++) EXPECT_EQ(handles[b] != nullptr, b < k - 1) << b;
            EXPECT_EQ(LiveGlobalBlocks(), live + k - 1);
            FreeWorkBuffers(&context);
            EXPECT_EQ(LiveGlobalBlocks(), live);
        }
    }
}

}  // namespace

// Rows padded to whole 4-byte words, at the depths the reader builds and measures (any of 1 to
// 8 bits in the information record), and at widths where a 32-bit product would wrap.
TEST(DibStrideTest, PadsEachRowToFourBytes) {
    struct Case {
        uint64_t width;
        uint32_t bits;
        uint64_t stride;
    };
    const Case cases[] = {
        {0, 8, 0},
        {1, 1, 4},
        {32, 1, 4},
        {33, 1, 8},
        {7, 4, 4},
        {9, 4, 8},
        {3, 3, 4},
        {11, 3, 8},
        {4, 8, 4},
        {5, 8, 8},
        {65535, 8, 65536},
        {65535, 1, 8192},
        {1u << 30, 8, 1u << 30},
        {0xFFFFFFFFu, 32, 0x3FFFFFFFCull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DibStride(c.width, c.bits), c.stride) << c.width << " x " << c.bits;
    }
}
