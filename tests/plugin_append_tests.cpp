// The appending save through the save entry point: existing frames rewritten after a looping
// extension, the new image last, the stream put in place only when complete, the old stream
// untouched after any failure, and no temporary file left behind.
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gifplugin.h"
#include "ws_controls.h"
#include "writer_support.h"

namespace {

const std::vector<uint32_t> FOUR_COLOURS = {0x000000, 0xff0000, 0x00ff00, 0x0000ff};

// A 4x3 8-bit image whose pixels depend on seed.
IndexRows Pattern(int seed, int width = 4, int height = 3) {
    IndexRows rows(height, std::vector<uint8_t>(width));
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) rows[y][x] = (uint8_t)((x + 2 * y + seed) % 4);
    }
    return rows;
}

// The appending save makes its temporary files in the test's own folder, where it sees them all.
class AppendTest : public TempFolderTest {
protected:
    void TearDown() override {
        for (HGLOBAL dib : dibs) GlobalFree(dib);
        TempFolderTest::TearDown();
    }
    HGLOBAL Dib(const IndexRows& rows, int bitCount = 8) {
        HGLOBAL dib =
            MakePackedDib((int)rows[0].size(), (int)rows.size(), bitCount, FOUR_COLOURS, rows);
        dibs.push_back(dib);
        return dib;
    }
    int AppendToFile(const std::string& file, HGLOBAL dib, uint32_t delay, const char* comment) {
        WideString path = ToWide(file);
        return _QVGifFileSave(path.c_str(), dib, nullptr, 0, 0, 0, 0, 0, 1, delay, comment, 0, 0, 0,
                              0);
    }
    int AppendToMemory(HGLOBAL* stream, HGLOBAL dib, uint32_t delay, const char* comment) {
        const WCHAR empty[] = {0};
        return _QVGifFileSave(empty, dib, stream, 0, 0, 0, 0, 0, 1, delay, comment, 0, 0, 0, 0);
    }
    Bytes PlainSave(HGLOBAL dib, const char* comment) {
        const WCHAR empty[] = {0};
        HGLOBAL out = nullptr;
        EXPECT_EQ(_QVGifFileSave(empty, dib, &out, 0, 0, 0, 0, 0, 0, 0, comment, 0, 0, 0, 0), 1);
        Bytes bytes = ReadMemoryBlock(out);
        QVFreeMemory(out);
        return bytes;
    }
    // Three frames written with the writer's animation modes, each with delay 7 and a comment
    // on the last, which the rebuild must not carry over.
    std::string ThreeFrameFile() {
        std::string file = TempPath("three.gif");
        WideString path = ToWide(file);
        HGLOBAL none = nullptr;
        const uint32_t modes[] = {WRITE_FIRST_FRAME, WRITE_APPEND_FRAME, WRITE_APPEND_LAST};
        SaveOptions options = {};
        options.delay = 7;
        options.comment = "old";
        options.progressContext = 1;
        for (int i = 0; i < 3; i++) {
            options.mode = modes[i];
            EXPECT_EQ(WriteGifStream(path.c_str(), Dib(Pattern(i)), &none, &options), 1);
        }
        return file;
    }

    std::vector<HGLOBAL> dibs;
};

TEST_F(AppendTest, ToAMissingFileWritesASingleImageStream) {
    HGLOBAL dib = Dib(Pattern(0));
    std::string file = TempPath("new.gif");
    EXPECT_EQ(AppendToFile(file, dib, 25, "hello"), 1);
    EXPECT_EQ(GetLastHostStatus(), 0);
    EXPECT_EQ(ReadFileBytes(file), PlainSave(dib, "hello"));
    EXPECT_FALSE(ReadBack(ReadFileBytes(file)).looping);
}

TEST_F(AppendTest, ToMemoryWithoutABlockMakesASingleImageStream) {
    HGLOBAL dib = Dib(Pattern(1));
    HGLOBAL stream = nullptr;
    EXPECT_EQ(AppendToMemory(&stream, dib, 25, ""), 1);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadMemoryBlock(stream), PlainSave(dib, ""));
    QVFreeMemory(stream);
    // No place at all for the handle: nothing can be handed back, so nothing is written.
    ResetHostControls();
    EXPECT_EQ(AppendToMemory(nullptr, dib, 25, ""), 0);
    EXPECT_EQ(GetLastHostStatus(), 6);
    EXPECT_EQ(CountHostCalls("__hwriteEx"), 0);
}

TEST_F(AppendTest, ThreeFramesBecomeFourWithTheCallersDelayAndOneComment) {
    std::string file = ThreeFrameFile();
    EXPECT_EQ(AppendToFile(file, Dib(Pattern(3)), 9, "new comment"), 1);
    DecodedGif d = ReadBack(ReadFileBytes(file));
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.frames.size(), 4u);
    EXPECT_TRUE(d.looping);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(d.frames[i].delay, 9);
        EXPECT_TRUE(d.frames[i].comments.empty());
        EXPECT_EQ(d.frames[i].rows, Pattern(i));
    }
    EXPECT_EQ(d.trailingComments, std::vector<std::string>{"new comment"});
}

TEST_F(AppendTest, AGif87aImageBecomesATwoFrameAnimation) {
    std::string file = TempPath("old87a.gif");
    Bytes old = PlainSave(Dib(Pattern(0)), "");
    memcpy(old.data(), "GIF87a", 6);
    WriteFileBytes(file, old);
    EXPECT_EQ(AppendToFile(file, Dib(Pattern(2)), 4, ""), 1);
    Bytes rebuilt = ReadFileBytes(file);
    EXPECT_EQ(std::string(rebuilt.begin(), rebuilt.begin() + 6), "GIF89a");
    DecodedGif d = ReadBack(rebuilt);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_TRUE(d.looping);
    EXPECT_EQ(d.frames[1].rows, Pattern(2));
}

TEST_F(AppendTest, ToMemoryFreesTheOldBlockOnSuccessAndKeepsItOnFailure) {
    HGLOBAL stream = nullptr;
    ASSERT_EQ(AppendToMemory(&stream, Dib(Pattern(0)), 3, ""), 1);
    HGLOBAL old = stream;
    Bytes oldBytes = ReadMemoryBlock(old);

    ResetHostControls();
    FailWriteAt(5);
    EXPECT_EQ(AppendToMemory(&stream, Dib(Pattern(1)), 3, ""), 0);
    EXPECT_EQ(GetLastHostStatus(), 6);
    EXPECT_EQ(stream, old);
    EXPECT_EQ(ReadMemoryBlock(old), oldBytes);

    ResetHostControls();
    ASSERT_EQ(AppendToMemory(&stream, Dib(Pattern(1)), 3, ""), 1);
    EXPECT_NE(stream, old);
    if (HaveGlobalCounters()) {
        EXPECT_EQ(GlobalSize(old), 0u) << "the old block was not freed";
    }
    EXPECT_EQ(ReadBack(ReadMemoryBlock(stream)).frames.size(), 2u);
    QVFreeMemory(stream);
}

TEST_F(AppendTest, AFailedWriteAnywhereLeavesTheOldFileWhole) {
    std::string file = ThreeFrameFile();
    Bytes old = ReadFileBytes(file);
    HGLOBAL dib = Dib(Pattern(3));
    // Every write position of the rebuild in turn, the second existing frame's among them, until
    // the first position past the last write, where the append succeeds.
    int k = 1;
    for (;; k++) {
        ResetHostControls();
        FailWriteAt(k);
        if (AppendToFile(file, dib, 9, "c") == 1) break;
        ASSERT_EQ(GetLastHostStatus(), 6) << "write " << k;
        ASSERT_EQ(ReadFileBytes(file), old) << "write " << k;
        ASSERT_LT(k, 10000);
    }
    EXPECT_GT(k, 100);
    EXPECT_EQ(ReadBack(ReadFileBytes(file)).frames.size(), 4u);
}

// A cancel at every progress report in turn, the re-reading of the existing frames among them,
// until the append goes through: each cancelled append fails with status 1, leaves the old
// stream as it was, and holds on to nothing.
TEST_F(AppendTest, ACancelAnywhereFailsWithStatusOneAndKeepsTheOldStream) {
    std::string file = ThreeFrameFile();
    Bytes old = ReadFileBytes(file);
    HGLOBAL dib = Dib(Pattern(3));
    for (int memory = 0; memory < 2; memory++) {
        SCOPED_TRACE(memory ? "memory" : "file");
        HGLOBAL stream = memory ? MakeMemoryBlock(old) : nullptr;
        int live = LiveGlobalBlocks();
        int k = 1;
        for (;; k++) {
            ResetHostControls();
            CancelProgressAt(k);
            int result =
                memory ? AppendToMemory(&stream, dib, 9, "") : AppendToFile(file, dib, 9, "");
            if (result == 1) break;
            ASSERT_EQ(GetLastHostStatus(), 1) << "report " << k;
            ASSERT_EQ(memory ? ReadMemoryBlock(stream) : ReadFileBytes(file), old)
                << "report " << k;
            ASSERT_EQ(LiveGlobalBlocks(), live) << "report " << k;
            ASSERT_LT(k, 10000);
        }
        // Three frames of three rows re-read and written, and the new one written.
        EXPECT_GT(k, 9);
        EXPECT_EQ(ReadBack(memory ? ReadMemoryBlock(stream) : ReadFileBytes(file)).frames.size(),
                  4u);
        if (memory) {
            QVFreeMemory(stream);
        } else {
            WriteFileBytes(file, old);
        }
    }
}

// Every allocation and then every lock of the append made to fail in turn: memory that cannot
// be had while the existing frames are re-read is no end of the frames; the append fails and the
// old stream stays, or it succeeds with every frame.
TEST_F(AppendTest, MemoryThatCannotBeHadNeverCostsAFrame) {
    if (!HaveGlobalCounters()) GTEST_SKIP() << "no fault injection in the real kernel";
    std::string file = ThreeFrameFile();
    Bytes old = ReadFileBytes(file);
    HGLOBAL dib = Dib(Pattern(3));
    for (int locks = 0; locks < 2; locks++) {
        for (int memory = 0; memory < 2; memory++) {
            SCOPED_TRACE(std::string(locks ? "lock" : "allocation") +
                         (memory ? ", memory" : ", file"));
            HGLOBAL stream = memory ? MakeMemoryBlock(old) : nullptr;
            int live = LiveGlobalBlocks();
            for (int k = 1;; k++) {
                ResetHostControls();
                ResetGlobalFaults();
                if (locks)
                    FailGlobalLockAt(k);
                else
                    FailGlobalAllocAt(k);
                int result =
                    memory ? AppendToMemory(&stream, dib, 9, "") : AppendToFile(file, dib, 9, "");
                int reached = locks ? CountGlobalLocks() >= k : CountGlobalAllocs() >= k;
                ResetGlobalFaults();
                Bytes now = memory ? ReadMemoryBlock(stream) : ReadFileBytes(file);
                if (result == 1) {
                    ASSERT_EQ(ReadBack(now).frames.size(), 4u) << "fault at " << k;
                    if (!reached) break;
                    // The fault hit a block the append could do without: start again from the old.
                    if (memory) {
                        QVFreeMemory(stream);
                        stream = MakeMemoryBlock(old);
                    } else {
                        WriteFileBytes(file, old);
                    }
                    continue;
                }
                ASSERT_EQ(GetLastHostStatus(), 6) << "fault at " << k;
                ASSERT_EQ(now, old) << "fault at " << k;
                ASSERT_EQ(LiveGlobalBlocks(), live) << "fault at " << k;
                ASSERT_LT(k, 10000);
            }
            if (memory) {
                QVFreeMemory(stream);
            } else {
                WriteFileBytes(file, old);
            }
        }
    }
}

TEST_F(AppendTest, ATargetThatCannotBeReplacedFailsCleanly) {
    // A directory stands where the file should go: nothing can be read from it or copied over it.
    std::string target = TempPath("taken");
    std::filesystem::create_directory(target);
    EXPECT_EQ(AppendToFile(target, Dib(Pattern(0)), 1, ""), 0);
    EXPECT_EQ(GetLastHostStatus(), 6);
    EXPECT_TRUE(std::filesystem::is_directory(target));
}

TEST_F(AppendTest, TwentyAppendsGiveTwentyFrames) {
    HGLOBAL stream = nullptr;
    std::string file = TempPath("twenty.gif");
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(AppendToFile(file, Dib(Pattern(i)), 12, ""), 1) << "append " << i;
        ASSERT_EQ(AppendToMemory(&stream, Dib(Pattern(i)), 12, ""), 1) << "append " << i;
    }
    Bytes bytes = ReadFileBytes(file);
    EXPECT_EQ(ReadMemoryBlock(stream), bytes);
    QVFreeMemory(stream);
    DecodedGif d = ReadBack(bytes);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.frames.size(), 20u);
    for (int i = 0; i < 20; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(d.frames[i].delay, 12);
        EXPECT_EQ(d.frames[i].rows, Pattern(i));
    }
}

// Each frame that the append reads back is written again, so a frame read in another frame's
// colours would be lost for good: after four appends of images with tables of their own, every
// frame still shows its image's colours, through the load and through giflib.
TEST_F(AppendTest, FramesWithTablesOfTheirOwnKeepTheirColours) {
    struct Source {
        int bitCount;
        std::vector<uint32_t> palette;
        IndexRows rows;
    };
    std::vector<Source> sources;
    const int sizes[] = {256, 16, 2, 256};
    for (int i = 0; i < 4; i++) {
        Source source;
        source.bitCount = sizes[i] == 256 ? 8 : sizes[i] == 16 ? 4 : 1;
        for (int c = 0; c < sizes[i]; c++)
            source.palette.push_back((0x3A1F07u * (uint32_t)(i + 1) + 0x010305u * (uint32_t)c) &
                                     0xFFFFFF);
        source.rows.assign(32, std::vector<uint8_t>(48));
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 48; x++)
                source.rows[y][x] = (uint8_t)((x * 7 + y * 3 + i) % sizes[i]);
        sources.push_back(source);
    }
    std::string file = TempPath("colours.gif");
    HGLOBAL stream = nullptr;
    for (const Source& source : sources) {
        HGLOBAL dib = MakePackedDib(48, 32, source.bitCount, source.palette, source.rows);
        dibs.push_back(dib);
        ASSERT_EQ(AppendToFile(file, dib, 5, ""), 1);
        ASSERT_EQ(AppendToMemory(&stream, dib, 5, ""), 1);
    }
    Bytes bytes = ReadFileBytes(file);
    EXPECT_EQ(ReadMemoryBlock(stream), bytes);
    DecodedGif d = ReadBack(bytes);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.frames.size(), 4u);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const Source& source = sources[i];
        HGLOBAL loaded = _QVGifFileLoad(nullptr, stream, i, 1, 0, 0, 0);
        ASSERT_NE(loaded, nullptr);
        DibPixels pixels;
        ASSERT_TRUE(ReadPackedDib(loaded, &pixels));
        GlobalFree(loaded);
        size_t wrongLoaded = 0, wrongInFile = 0;
        for (int y = 0; y < 32; y++) {
            for (int x = 0; x < 48; x++) {
                uint32_t want = source.palette[source.rows[y][x]];
                if (pixels.colours.at(pixels.rowsFromTop[y][x]) != want) wrongLoaded++;
                if (d.frames[i].palette.at(d.frames[i].rows[y][x]) != want) wrongInFile++;
            }
        }
        EXPECT_EQ(wrongLoaded, 0u);
        EXPECT_EQ(wrongInFile, 0u);
    }
    QVFreeMemory(stream);
}

TEST_F(AppendTest, TheScreenGrowsToTheLargestFrame) {
    std::string file = TempPath("grow.gif");
    ASSERT_EQ(AppendToFile(file, Dib(Pattern(0, 4, 2)), 1, ""), 1);
    ASSERT_EQ(AppendToFile(file, Dib(Pattern(1, 2, 5)), 1, ""), 1);
    DecodedGif d = ReadBack(ReadFileBytes(file));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.screenWidth, 4);
    EXPECT_EQ(d.screenHeight, 5);
    ASSERT_EQ(d.frames.size(), 2u);
    EXPECT_EQ(d.frames[0].width, 4);
    EXPECT_EQ(d.frames[0].height, 2);
    EXPECT_EQ(d.frames[1].width, 2);
    EXPECT_EQ(d.frames[1].height, 5);
}

}  // namespace
