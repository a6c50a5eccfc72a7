// The appending save through the save entry point: existing frames rewritten after a looping
// extension, the new image last, the stream put in place only when complete, the old stream
// untouched after any failure, and no temporary file left behind.
#include <gif_lib.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gifplugin.h"
#include "stream_writer.h"
#include "test_support.h"

namespace {

const std::vector<uint32_t> FOUR_COLOURS = {0x000000, 0xff0000, 0x00ff00, 0x0000ff};

// What giflib makes of a stream.
struct Decoded {
    bool ok = false;
    int width = 0, height = 0, frames = 0;
    std::vector<int> delays;
    std::vector<std::vector<uint8_t>> pixels;   // per frame, row by row
    std::vector<int> frameWidths, frameHeights;
    int commentsBeforeLastImage = 0, commentsAfterLastImage = 0;
    std::string lastComment;
    bool loopsFirst = false;  // the first frame's extensions open with NETSCAPE2.0
};

struct MemoryReader {
    const Bytes* bytes;
    size_t at;
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int count) {
    MemoryReader* reader = (MemoryReader*)gif->UserData;
    size_t n = std::min((size_t)count, reader->bytes->size() - reader->at);
    memcpy(out, reader->bytes->data() + reader->at, n);
    reader->at += n;
    return (int)n;
}

int CountComments(const ExtensionBlock* blocks, int count, std::string* text) {
    int comments = 0;
    for (int i = 0; i < count; i++) {
        if (blocks[i].Function == COMMENT_EXT_FUNC_CODE) {
            comments++;
            text->assign((const char*)blocks[i].Bytes, blocks[i].ByteCount);
        }
    }
    return comments;
}

Decoded Decode(const Bytes& bytes) {
    Decoded d;
    MemoryReader reader = {&bytes, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(&reader, ReadFromMemory, &error);
    if (!gif) return d;
    if (DGifSlurp(gif) == GIF_OK) {
        d.ok = true;
        d.width = gif->SWidth;
        d.height = gif->SHeight;
        d.frames = gif->ImageCount;
        for (int i = 0; i < gif->ImageCount; i++) {
            const SavedImage& image = gif->SavedImages[i];
            GraphicsControlBlock gcb;
            d.delays.push_back(DGifSavedExtensionToGCB(gif, i, &gcb) == GIF_OK ? gcb.DelayTime : -1);
            int size = image.ImageDesc.Width * image.ImageDesc.Height;
            d.pixels.emplace_back(image.RasterBits, image.RasterBits + size);
            d.frameWidths.push_back(image.ImageDesc.Width);
            d.frameHeights.push_back(image.ImageDesc.Height);
            d.commentsBeforeLastImage +=
                CountComments(image.ExtensionBlocks, image.ExtensionBlockCount, &d.lastComment);
        }
        d.commentsAfterLastImage =
            CountComments(gif->ExtensionBlocks, gif->ExtensionBlockCount, &d.lastComment);
        if (gif->ImageCount > 0 && gif->SavedImages[0].ExtensionBlockCount > 0) {
            const ExtensionBlock& first = gif->SavedImages[0].ExtensionBlocks[0];
            d.loopsFirst = first.Function == APPLICATION_EXT_FUNC_CODE && first.ByteCount >= 11 &&
                           memcmp(first.Bytes, "NETSCAPE2.0", 11) == 0;
        }
    }
    DGifCloseFile(gif, &error);
    return d;
}

std::vector<uint8_t> Flatten(const std::vector<std::vector<uint8_t>>& rows) {
    std::vector<uint8_t> flat;
    for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
    return flat;
}

// A 4x3 8-bit image whose pixels depend on seed.
std::vector<std::vector<uint8_t>> Pattern(int seed, int width = 4, int height = 3) {
    std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(width));
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) rows[y][x] = (uint8_t)((x + 2 * y + seed) % 4);
    }
    return rows;
}

class AppendTest : public LeakCheckedTest {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        // The appending save makes its temporary files here, so that the test can see them all.
        tempFolder = TempPath("tmp");
        std::filesystem::create_directory(tempFolder);
        const char* old = getenv("TMPDIR");
        hadTmpdir = old != nullptr;
        if (old) oldTmpdir = old;
        setenv("TMPDIR", tempFolder.c_str(), 1);
    }
    void TearDown() override {
        for (const auto& entry : std::filesystem::directory_iterator(tempFolder)) {
            ADD_FAILURE() << "left behind: " << entry.path().filename();
        }
        if (hadTmpdir) setenv("TMPDIR", oldTmpdir.c_str(), 1);
        else unsetenv("TMPDIR");
        for (HGLOBAL dib : dibs) GlobalFree(dib);
        LeakCheckedTest::TearDown();
    }
    HGLOBAL Dib(const std::vector<std::vector<uint8_t>>& rows, int bitCount = 8) {
        HGLOBAL dib = MakePackedDib((int)rows[0].size(), (int)rows.size(), bitCount, FOUR_COLOURS, rows);
        dibs.push_back(dib);
        return dib;
    }
    int AppendToFile(const std::string& file, HGLOBAL dib, uint32_t delay, const char* comment) {
        WideString path = ToWide(file);
        return _QVGifFileSave(path.c_str(), dib, nullptr, 0, 0, 0, 0, 0, 1, delay, comment, 0, 0, 0, 0);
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
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(WriteGifStream(path.c_str(), Dib(Pattern(i)), &none, 0, 0, 0, 0, 0, modes[i], 7,
                                     "old", 0, 1), 1);
        }
        return file;
    }

    std::string tempFolder;
    std::vector<HGLOBAL> dibs;

private:
    bool hadTmpdir = false;
    std::string oldTmpdir;
};

TEST_F(AppendTest, ToAMissingFileWritesASingleImageStream) {
    HGLOBAL dib = Dib(Pattern(0));
    std::string file = TempPath("new.gif");
    EXPECT_EQ(AppendToFile(file, dib, 25, "hello"), 1);
    EXPECT_EQ(GetLastHostStatus(), 0);
    EXPECT_EQ(ReadFileBytes(file), PlainSave(dib, "hello"));
    EXPECT_FALSE(Decode(ReadFileBytes(file)).loopsFirst);
}

TEST_F(AppendTest, ToMemoryWithoutABlockMakesASingleImageStream) {
    HGLOBAL dib = Dib(Pattern(1));
    HGLOBAL stream = nullptr;
    EXPECT_EQ(AppendToMemory(&stream, dib, 25, ""), 1);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadMemoryBlock(stream), PlainSave(dib, ""));
    QVFreeMemory(stream);
}

TEST_F(AppendTest, ThreeFramesBecomeFourWithTheCallersDelayAndOneComment) {
    std::string file = ThreeFrameFile();
    EXPECT_EQ(AppendToFile(file, Dib(Pattern(3)), 9, "new comment"), 1);
    Decoded d = Decode(ReadFileBytes(file));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.frames, 4);
    EXPECT_TRUE(d.loopsFirst);
    EXPECT_EQ(d.delays, std::vector<int>({9, 9, 9, 9}));
    EXPECT_EQ(d.commentsBeforeLastImage, 0);
    EXPECT_EQ(d.commentsAfterLastImage, 1);
    EXPECT_EQ(d.lastComment, "new comment");
    for (int i = 0; i < 4; i++) EXPECT_EQ(d.pixels[i], Flatten(Pattern(i))) << "frame " << i;
}

TEST_F(AppendTest, AGif87aImageBecomesATwoFrameAnimation) {
    std::string file = TempPath("old87a.gif");
    Bytes old = PlainSave(Dib(Pattern(0)), "");
    memcpy(old.data(), "GIF87a", 6);
    WriteFileBytes(file, old);
    EXPECT_EQ(AppendToFile(file, Dib(Pattern(2)), 4, ""), 1);
    Bytes rebuilt = ReadFileBytes(file);
    EXPECT_EQ(std::string(rebuilt.begin(), rebuilt.begin() + 6), "GIF89a");
    Decoded d = Decode(rebuilt);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.frames, 2);
    EXPECT_TRUE(d.loopsFirst);
    EXPECT_EQ(d.pixels[1], Flatten(Pattern(2)));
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
    EXPECT_EQ(Decode(ReadMemoryBlock(stream)).frames, 2);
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
    EXPECT_EQ(Decode(ReadFileBytes(file)).frames, 4);
}

TEST_F(AppendTest, ACancelFailsWithStatusOneAndKeepsTheOldFile) {
    std::string file = ThreeFrameFile();
    Bytes old = ReadFileBytes(file);
    // The first progress report comes from re-reading the first existing frame: cancelled there,
    // the append must not go on to put a stream short of frames in place.
    ResetHostControls();
    CancelProgressAt(1);
    EXPECT_EQ(AppendToFile(file, Dib(Pattern(3)), 9, ""), 0);
    EXPECT_EQ(GetLastHostStatus(), 1);
    EXPECT_EQ(ReadFileBytes(file), old);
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
    Decoded d = Decode(bytes);
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.frames, 20);
    for (int i = 0; i < 20; i++) {
        EXPECT_EQ(d.delays[i], 12);
        EXPECT_EQ(d.pixels[i], Flatten(Pattern(i))) << "frame " << i;
    }
}

TEST_F(AppendTest, TheScreenGrowsToTheLargestFrame) {
    std::string file = TempPath("grow.gif");
    ASSERT_EQ(AppendToFile(file, Dib(Pattern(0, 4, 2)), 1, ""), 1);
    ASSERT_EQ(AppendToFile(file, Dib(Pattern(1, 2, 5)), 1, ""), 1);
    Decoded d = Decode(ReadFileBytes(file));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 4);
    EXPECT_EQ(d.height, 5);
    EXPECT_EQ(d.frameWidths, std::vector<int>({4, 2}));
    EXPECT_EQ(d.frameHeights, std::vector<int>({2, 5}));
}

}  // namespace
