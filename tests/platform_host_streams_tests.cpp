// Tests of the host library's data files: memory streams (created, opened in place, read-only)
// and how their blocks grow, file streams, their positions and sizes, what closing hands back or
// frees, and how closed or unknown handles are refused.
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "test_support.h"
#include "ws_controls.h"

namespace {

int32_t Write(HDATAFILE file, const Bytes& bytes) {
    return __hwriteEx(file, bytes.data(), (int32_t)bytes.size());
}

Bytes Read(HDATAFILE file, int32_t count, int32_t* got = nullptr) {
    Bytes bytes(count > 0 ? (size_t)count : 0, 0xEE);
    int32_t n = __hreadEx(file, bytes.data(), count);
    if (got) *got = n;
    bytes.resize(n > 0 ? (size_t)n : 0);
    return bytes;
}

Bytes Iota(size_t count) {
    Bytes bytes(count);
    for (size_t i = 0; i < count; i++) bytes[i] = (uint8_t)(i * 7 + 1);
    return bytes;
}

class StreamTest : public LeakCheckedTest {};

struct GrowthWrite {
    uint32_t at;     // where the write starts
    uint32_t count;  // bytes written
};

// Each write ends a few bytes past where the block's room runs out, or past what one step of the
// growth rule gives, so that a block grown too little is overrun by no more than the layer's
// guard bytes hold: the case fails by its name rather than by a crash in the C library's heap.
struct GrowthCase {
    const char* name;
    uint32_t blockSize;  // the caller's block the stream is opened over; 0 for a new stream
    bool kernelRefuses;  // every growth fails, as when memory has run out
    std::vector<GrowthWrite> writes;
};

const uint32_t STEP = 512 * 1024;

// clang-format off
const GrowthCase GROWTH_CASES[] = {
    {"new stream past its first block", 0, false, {{0, 4096}, {4096, 8}}},
    {"small block to a first block's room", 10, false, {{10, 8}}},
    {"doubling, one growth after another", 4096, false,
     {{4096, 8}, {8192, 8}, {16384, 8}, {32768, 8}}},
    {"one write past what doubling gives", 4096, false, {{4096, 4096 + 8}}},
    {"a write after a seek past the end", 4096, false, {{4096 + 100, 8}}},
    {"large block by a step", STEP, false, {{STEP, 8}}},
    {"one write past a step", STEP, false, {{STEP, STEP + 8}}},
    {"new stream the kernel cannot grow", 0, true, {{4096 - 8, 16}}},
    {"block the kernel cannot grow", 100, true, {{96, 8}}},
};
// clang-format on

// After every write the stream's block holds the whole stream, or, where the kernel refuses the
// growth, the write fails and leaves stream and block as they were; no block is written beyond
// its ends.
void CheckGrowth(const GrowthCase& c) {
    // The real kernel keeps no list of blocks to find a new stream's in, and fails no growth.
    if (!HaveGlobalCounters() && (c.blockSize == 0 || c.kernelRefuses)) return;
    HGLOBAL block = nullptr;
    HDATAFILE file;
    Bytes expected;  // the stream as it should stand
    if (c.blockSize == 0) {
        std::vector<HGLOBAL> before = LiveBlockList();
        file = DataFileCreateOpenEx(nullptr);
        std::vector<HGLOBAL> after = LiveBlockList();
        std::vector<HGLOBAL> made;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::back_inserter(made));
        ASSERT_EQ(made.size(), 1u) << "the new stream's block";
        block = made[0];
    } else {
        expected = Iota(c.blockSize);
        block = MakeMemoryBlock(expected);
        file = DataFileOpenEx(nullptr, block);
    }
    ASSERT_NE(file, nullptr);
    if (c.kernelRefuses) FailGlobalAllocsAbove(GlobalSize(block));
    int damaged = DamagedGlobalBlocks();
    for (size_t i = 0; i < c.writes.size(); i++) {
        const GrowthWrite& w = c.writes[i];
        SCOPED_TRACE("write " + std::to_string(i) + ": " + std::to_string(w.count) + " bytes at " +
                     std::to_string(w.at));
        SIZE_T sizeBefore = GlobalSize(block);
        Bytes bytes = Iota(w.count + 3);
        bytes.erase(bytes.begin(), bytes.begin() + 3);  // not the block's own bytes again
        ASSERT_EQ(__llseekEx(file, (int32_t)w.at, 0), (int32_t)w.at);
        int32_t written = Write(file, bytes);
        EXPECT_EQ(DamagedGlobalBlocks(), damaged) << "a block written beyond its end";
        if (c.kernelRefuses) {
            EXPECT_EQ(written, 0) << "a growth that failed reported as done";
            EXPECT_EQ(GlobalSize(block), sizeBefore) << "the block changed";
        } else {
            EXPECT_EQ(written, (int32_t)w.count);
            EXPECT_GE(GlobalSize(block), (SIZE_T)w.at + w.count) << "the block grew too little";
            if (expected.size() < w.at + w.count) expected.resize(w.at + w.count, 0);
            std::copy(bytes.begin(), bytes.end(), expected.begin() + w.at);
        }
        EXPECT_EQ(DataFileSizeEx(file), expected.size());
    }
    HGLOBAL out = nullptr;
    DataFileCloseEx(file, &out);
    ResetGlobalFaults();
    ASSERT_EQ(out, block);
    EXPECT_TRUE(ReadMemoryBlock(out) == expected) << "the block does not hold the stream";
    GlobalFree(out);
}

// First of the stream tests: the others write far past a block, and a fault in the growth would
// crash them before this could name the case.
TEST_F(StreamTest, EveryGrowthLeavesTheBlockHoldingTheStream) {
    for (const GrowthCase& c : GROWTH_CASES) {
        SCOPED_TRACE(c.name);
        CheckGrowth(c);
    }
}

// A large memory stream grows by steps, not by doubling, so that its block never holds much
// more than the stream: a save's memory is the output and little beyond it.
TEST_F(StreamTest, LargeMemoryStreamHoldsLittleUnusedRoom) {
    if (!HaveGlobalCounters()) GTEST_SKIP() << "needs the POSIX layer's counters";
    uint64_t liveBefore = CountLiveGlobalBytes();
    HDATAFILE file = DataFileCreateOpenEx(nullptr);
    ASSERT_NE(file, nullptr);
    Bytes chunk = Iota(65536);
    for (int i = 0; i < 100; i++) {
        ASSERT_EQ(__hwriteEx(file, chunk.data(), (int32_t)chunk.size()), (int32_t)chunk.size());
        uint64_t written = (uint64_t)(i + 1) * chunk.size();
        EXPECT_LE(CountLiveGlobalBytes() - liveBefore, written + 512 * 1024) << i;
    }
    HGLOBAL block = nullptr;
    DataFileCloseEx(file, &block);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalSize(block), 100u * chunk.size());
    GlobalFree(block);
}

TEST_F(StreamTest, NewMemoryStreamWrittenByteByByteIsHandedBackAtItsLength) {
    const WCHAR empty[] = {0};
    for (const WCHAR* path : {(const WCHAR*)nullptr, empty}) {
        SCOPED_TRACE(path ? "empty path" : "null path");
        int live = LiveGlobalBlocks();
        HDATAFILE file = DataFileCreateOpenEx(path);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(CountOpenHostFiles(), 1);
        EXPECT_EQ(DataFileSizeEx(file), 0u);
        Bytes data = Iota(70000);  // well past the first block, so it grows several times
        int locksBefore = CountGlobalLocks();
        for (uint8_t byte : data) ASSERT_EQ(__hwriteEx(file, &byte, 1), 1);
        // Each growth locks the moved block again: a few doublings, not one per byte.
        if (HaveGlobalCounters()) {
            EXPECT_LT(CountGlobalLocks() - locksBefore, 20);
        }
        EXPECT_EQ(DataFileSizeEx(file), data.size());
        EXPECT_EQ(__llseekEx(file, 0, 0), 0);
        EXPECT_EQ(Read(file, 100000), data);
        HGLOBAL block = nullptr;
        DataFileCloseEx(file, &block);
        EXPECT_EQ(CountOpenHostFiles(), 0);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(GlobalSize(block), data.size());
        EXPECT_EQ(ReadMemoryBlock(block), data);
        if (HaveGlobalCounters()) {
            EXPECT_EQ(LiveGlobalBlocks(), live + 1);
        }
        QVFreeMemory(block);
        if (HaveGlobalCounters()) {
            EXPECT_EQ(LiveGlobalBlocks(), live);
        }
    }
}

TEST_F(StreamTest, ClosingWithoutOutPointerFreesAWritableStreamsBlock) {
    if (!HaveGlobalCounters()) GTEST_SKIP() << "needs the POSIX layer's count of live blocks";
    HGLOBAL existing = MakeMemoryBlock(Bytes{1, 2, 3});
    int live = LiveGlobalBlocks();
    HDATAFILE created = DataFileCreateOpenEx(nullptr);
    Write(created, Bytes{4, 5});
    EXPECT_EQ(LiveGlobalBlocks(), live + 1);
    DataFileCloseEx(created, nullptr);
    EXPECT_EQ(LiveGlobalBlocks(), live);

    HDATAFILE opened = DataFileOpenEx(nullptr, existing);
    ASSERT_NE(opened, nullptr);
    DataFileCloseEx(opened, nullptr);
    EXPECT_EQ(LiveGlobalBlocks(), live - 1);
    EXPECT_EQ(GlobalLock(existing), nullptr);  // the caller's block went with the stream
}

TEST_F(StreamTest, ExistingBlockIsWrittenInPlaceAndGrows) {
    Bytes original = Iota(10);
    HGLOBAL block = MakeMemoryBlock(original);
    HDATAFILE file = DataFileOpenEx(ToWide("").c_str(), block);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(DataFileSizeEx(file), 10u);
    // Onto the last byte, as an appending writer does, and on past the end.
    EXPECT_EQ(__llseekEx(file, -1, 2), 9);
    Bytes tail = Iota(5000);
    EXPECT_EQ(Write(file, tail), 5000);
    EXPECT_EQ(DataFileSizeEx(file), 5009u);
    EXPECT_EQ(__llseekEx(file, 2, 0), 2);
    EXPECT_EQ(Write(file, Bytes{0xAA}), 1);
    HGLOBAL out = nullptr;
    DataFileCloseEx(file, &out);
    ASSERT_NE(out, nullptr);
    Bytes expected(original.begin(), original.begin() + 9);
    expected.insert(expected.end(), tail.begin(), tail.end());
    expected[2] = 0xAA;
    EXPECT_EQ(GlobalSize(out), expected.size());
    EXPECT_EQ(ReadMemoryBlock(out), expected);
    GlobalFree(out);
}

TEST_F(StreamTest, ReadOnlyBlockIsNeitherChangedNorFreed) {
    Bytes data = Iota(300);
    HGLOBAL block = MakeMemoryBlock(data);
    HDATAFILE file = DataFileReadOpenEx(nullptr, block);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(DataFileSizeEx(file), 300u);
    EXPECT_EQ(Read(file, 200), Bytes(data.begin(), data.begin() + 200));
    EXPECT_EQ(Read(file, 200), Bytes(data.begin() + 200, data.end()));  // only what is left
    EXPECT_EQ(Read(file, 10), Bytes());
    __llseekEx(file, 0, 0);
    EXPECT_EQ(Write(file, Bytes{9}), 0);
    DataFileCloseEx(file, nullptr);
    EXPECT_EQ(ReadMemoryBlock(block), data);
    GlobalFree(block);
}

TEST_F(StreamTest, MemoryOpensWithoutABlockFail) {
    HGLOBAL freed = GlobalAlloc(GHND, 4);
    GlobalFree(freed);
    for (HGLOBAL block : {(HGLOBAL) nullptr, freed}) {
        EXPECT_EQ(DataFileOpenEx(nullptr, block), nullptr);
        EXPECT_EQ(DataFileReadOpenEx(ToWide("").c_str(), block), nullptr);
    }
    EXPECT_EQ(CountOpenHostFiles(), 0);
}

TEST_F(StreamTest, MemoryStreamThatCannotLockItsBlockFailsToOpen) {
    if (!HaveGlobalCounters()) GTEST_SKIP() << "needs injected lock failures";
    FailGlobalLockAt(1);
    EXPECT_EQ(DataFileCreateOpenEx(nullptr), nullptr);  // and frees the block it made
    HGLOBAL block = MakeMemoryBlock(Bytes{1});
    FailGlobalLockAt(1);
    EXPECT_EQ(DataFileReadOpenEx(nullptr, block), nullptr);
    EXPECT_EQ(ReadMemoryBlock(block), Bytes{1});
    GlobalFree(block);
}

TEST_F(StreamTest, BlockLockedByItsOwnerCannotGrow) {
    // The kernel would move it (Windows does, for a locked movable block): the host must not ask.
    HGLOBAL block = MakeMemoryBlock(Bytes{1, 2});
    void* held = GlobalLock(block);
    HDATAFILE file = DataFileOpenEx(nullptr, block);
    // A few bytes past the end, within the layer's guard should the refusal fail.
    __llseekEx(file, 0, 2);
    EXPECT_EQ(Write(file, Iota(8)), 0);
    __llseekEx(file, 0, 0);
    EXPECT_EQ(Write(file, Bytes{7}), 1);  // in place still works
    HGLOBAL out = nullptr;
    DataFileCloseEx(file, &out);
    EXPECT_EQ(out, block);
    EXPECT_EQ(GlobalLock(block), held);
    GlobalUnlock(block);
    GlobalUnlock(block);
    EXPECT_EQ(ReadMemoryBlock(block), (Bytes{7, 2}));
    GlobalFree(block);
}

// The same positions in a memory stream and in a file: both start empty and take 10 bytes.
TEST_F(StreamTest, SeekOriginsAndWritesPastTheEndAgreeForMemoryAndFiles) {
    std::string path = TempPath("seek.bin");
    for (int memory = 0; memory < 2; memory++) {
        SCOPED_TRACE(memory ? "memory" : "file");
        HDATAFILE file =
            memory ? DataFileCreateOpenEx(nullptr) : DataFileCreateOpenEx(ToWide(path).c_str());
        ASSERT_NE(file, nullptr);
        Write(file, Iota(10));
        struct Case {
            int32_t offset;
            int origin;
            int32_t position;
        } cases[] = {{3, 0, 3}, {2, 1, 5}, {-4, 2, 6}, {0, 2, 10}, {-10, 1, 0}, {-1, 0, -1}};
        for (const Case& c : cases) {
            EXPECT_EQ(__llseekEx(file, c.offset, c.origin), c.position)
                << c.offset << " from " << c.origin;
        }
        // Past the end: the gap reads as zeros.
        EXPECT_EQ(__llseekEx(file, 4, 2), 14);
        EXPECT_EQ(Write(file, Bytes{0x55}), 1);
        EXPECT_EQ(DataFileSizeEx(file), 15u);
        EXPECT_EQ(__llseekEx(file, 8, 0), 8);
        Bytes iota = Iota(10);
        EXPECT_EQ(Read(file, 20), (Bytes{iota[8], iota[9], 0, 0, 0, 0, 0x55}));
        int32_t got = -2;
        Read(file, 5, &got);
        EXPECT_EQ(got, 0);  // at the end
        DataFileCloseEx(file, nullptr);
    }
}

TEST_F(StreamTest, CreatedFileIsTruncatedAndWrittenThroughAtOnce) {
    std::string path = TempPath("out.gif");
    WriteFileBytes(path, Iota(1000));
    HDATAFILE file = DataFileCreateOpenEx(ToWide(path).c_str());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(DataFileSizeEx(file), 0u);
    EXPECT_EQ(Write(file, Bytes{'G', 'I', 'F'}), 3);
    // No buffer of the stream's own: the bytes are in the file before it is closed.
    EXPECT_EQ(ReadFileBytes(path), (Bytes{'G', 'I', 'F'}));
    EXPECT_EQ(DataFileSizeEx(file), 3u);
    HGLOBAL out = (HGLOBAL)(uintptr_t)0x1234;
    DataFileCloseEx(file, &out);
    EXPECT_EQ(out, (HGLOBAL)(uintptr_t)0x1234);  // a file hands nothing back
    EXPECT_EQ(CountOpenHostFiles(), 0);
}

TEST_F(StreamTest, ExistingFileIsOpenedInPlaceOrReadOnly) {
    std::string path = TempPath("in.gif");
    Bytes data = Iota(70000);
    WriteFileBytes(path, data);
    WideString wide = ToWide(path);

    HDATAFILE reader = DataFileReadOpenEx(wide.c_str(), nullptr);
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(DataFileSizeEx(reader), 70000u);
    EXPECT_EQ(Read(reader, 32767), Bytes(data.begin(), data.begin() + 32767));
    EXPECT_EQ(Write(reader, Bytes{1}), 0);
    DataFileCloseEx(reader, nullptr);

    HDATAFILE writer = DataFileOpenEx(wide.c_str(), nullptr);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(DataFileSizeEx(writer), 70000u);  // not truncated
    EXPECT_EQ(__llseekEx(writer, -1, 2), 69999);
    EXPECT_EQ(Write(writer, Bytes{0x21, 0x3B}), 2);
    DataFileCloseEx(writer, nullptr);
    data.back() = 0x21;
    data.push_back(0x3B);
    EXPECT_EQ(ReadFileBytes(path), data);
    EXPECT_TRUE(FileExists(path));  // closing with null deletes no file

    std::string missing = TempPath("missing.gif");
    EXPECT_EQ(DataFileReadOpenEx(ToWide(missing).c_str(), nullptr), nullptr);
    EXPECT_EQ(DataFileOpenEx(ToWide(missing).c_str(), nullptr), nullptr);
    EXPECT_FALSE(FileExists(missing));
    EXPECT_EQ(DataFileCreateOpenEx(ToWide(TempPath("no/such/dir.gif")).c_str()), nullptr);
    EXPECT_EQ(DataFileReadOpenEx(ToWide(TempDir()).c_str(), nullptr), nullptr);  // a folder
    EXPECT_EQ(CountOpenHostFiles(), 0);
}

// Names beyond ASCII in the folder and the file. The folder's listing must show the very name: a
// name mangled on the way in and read back the same way would pass every other check.
TEST_F(StreamTest, FilePathsBeyondAsciiAreCreatedReadAppendedAndDeleted) {
    for (const char* name : NAMES_BEYOND_ASCII) {
        SCOPED_TRACE(name);
        std::string folder = TempPath(name);
        ASSERT_TRUE(std::filesystem::create_directory(SystemPath(folder)));
        std::string path = folder + "/" + name + ".gif";
        WideString wide = ToWide(path);

        HDATAFILE file = DataFileCreateOpenEx(wide.c_str());
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(Write(file, Bytes{1, 2}), 2);
        DataFileCloseEx(file, nullptr);
        EXPECT_EQ(FileNamesIn(folder), std::vector<std::string>{std::string(name) + ".gif"});

        file = DataFileReadOpenEx(wide.c_str(), nullptr);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(DataFileSizeEx(file), 2u);
        EXPECT_EQ(Read(file, 2), (Bytes{1, 2}));
        DataFileCloseEx(file, nullptr);

        file = DataFileOpenEx(wide.c_str(), nullptr);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(__llseekEx(file, 0, 2), 2);
        EXPECT_EQ(Write(file, Bytes{3}), 1);
        DataFileCloseEx(file, nullptr);
        EXPECT_EQ(ReadFileBytes(path), (Bytes{1, 2, 3}));

        EXPECT_EQ(DataFileDeleteEx(wide.c_str()), 1);
        EXPECT_EQ(FileNamesIn(folder), std::vector<std::string>{});
    }
    // An unpaired surrogate names no file, on Windows either, whose own calls would take it.
    WideString unpaired = ToWide(TempPath("x"));
    unpaired.back() = (WCHAR)0xDC00;
    EXPECT_EQ(DataFileCreateOpenEx(unpaired.c_str()), nullptr);
    EXPECT_EQ(CountOpenHostFiles(), 0);
}

TEST_F(StreamTest, DeleteRemovesFilesAndPassesOverMemory) {
    struct Case {
        int (*remove)(const WCHAR*);
        const char* name;
    } cases[] = {{DataFileDeleteEx, "DataFileDeleteEx"}, {DataFileDelete, "DataFileDelete"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = TempPath("gone.gif");
        WriteFileBytes(path, Bytes{1});
        EXPECT_EQ(c.remove(ToWide(path).c_str()), 1);
        EXPECT_FALSE(FileExists(path));
        EXPECT_EQ(c.remove(ToWide(path).c_str()), 0);
        EXPECT_EQ(c.remove(nullptr), 1);
        EXPECT_EQ(c.remove(ToWide("").c_str()), 1);
    }
}

TEST_F(StreamTest, ClosedAndUnknownHandlesAreRefused) {
    HDATAFILE closed = DataFileCreateOpenEx(nullptr);
    DataFileCloseEx(closed, nullptr);
    // A stream opened after the close may take the closed one's place: the old handle still
    // names nothing.
    HDATAFILE reopened = DataFileCreateOpenEx(nullptr);
    ASSERT_NE(reopened, nullptr);
    EXPECT_NE(reopened, closed);
    HDATAFILE unknown = (HDATAFILE)(uintptr_t)0x5150;
    for (HDATAFILE bad : {closed, unknown, (HDATAFILE) nullptr}) {
        uint8_t byte = 0;
        EXPECT_EQ(__hwriteEx(bad, &byte, 1), 0);
        EXPECT_EQ(__hreadEx(bad, &byte, 1), -1);
        EXPECT_EQ(__llseekEx(bad, 0, 0), -1);
        EXPECT_EQ(DataFileSizeEx(bad), 0u);
        HGLOBAL out = nullptr;
        DataFileCloseEx(bad, &out);  // a second close does nothing
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(CountOpenHostFiles(), 1);
    const uint8_t byte = 7;
    EXPECT_EQ(__hwriteEx(reopened, &byte, 1), 1);
    EXPECT_EQ(DataFileSizeEx(reopened), 1u);
    DataFileCloseEx(reopened, nullptr);
    EXPECT_EQ(CountOpenHostFiles(), 0);
}

}  // namespace
