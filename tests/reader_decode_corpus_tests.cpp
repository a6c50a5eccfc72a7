// Every frame of every corpus file through the load entry point, against giflib's decoding: an
// image that stands alone must hold giflib's indices and table, a composed frame the canvas that
// this file builds from giflib's images (in each image's own colours where the tables disagree);
// from a file, from memory and through gifplug load alike.
#include <stdio.h>  // std::remove
#include <string.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "gifplugin.h"
#include "frame_checks.h"
#include "writer_support.h"

namespace {

// Loads frames 0, 1, 2 ... from the file and from a memory block with its bytes until the first
// null; both must give the same DIBs. Returns the number of frames that loaded.
int LoadUntilNull(const std::string& path) {
    WideString widePath = ToWide(path);
    HGLOBAL block = MakeMemoryBlock(ReadFileBytes(path));
    int frames = 0;
    // Every image needs at least its introducer byte, so a file cannot hold more frames.
    const int ceiling = (int)GlobalSize(block) + 1;
    for (; frames <= ceiling; frames++) {
        SCOPED_TRACE("frame " + std::to_string(frames));
        LoadedFrame fromFile = LoadFrame(widePath.c_str(), nullptr, frames);
        LoadedFrame fromMemory = LoadFrame(nullptr, block, frames);
        EXPECT_EQ(fromFile.loaded, fromMemory.loaded);
        EXPECT_TRUE(fromFile.bytes == fromMemory.bytes) << "file and memory give different DIBs";
        if (!fromFile.loaded) break;
    }
    EXPECT_LE(frames, ceiling) << "more frames than the stream has bytes";
    GlobalFree(block);
    return frames;
}

// Files giflib refuses: how many frames the plug-in loads from each, and why.
struct RefusedFile {
    int frames;
    const char* reason;
};

const std::map<std::string, RefusedFile>& RefusedFiles() {
    static const std::map<std::string, RefusedFile> refused = {
        {"its-55abb3cc-ends-at-descriptor.gif",
         {1,
          "image 0 ends at its end code a pixel short; the image cut off after its introducer "
          "has no data"}},
        {"its-fc3e2b99-one-pixel-short.gif",
         {1, "the end code comes a pixel short: the partial row is placed and the frame loads"}},
        {"libgd-no-trailer.gif", {1, "without a trailer every image that is there still loads"}},
        {"libgd-ossfuzz5700.gif", {0, "minimum code size 12"}},
        {"nsgif-afl-000128-gct-cut.gif", {0, "the stream ends inside the global colour table"}},
        {"nsgif-lzwoob.gif", {0, "minimum code size 12"}},
        {"pillow-test-extents-transparency.gif",
         {2, "the header pasted between the images holds no introducer byte and is stepped over"}},
        {"pygif-image-zero-size.gif", {0, "the stream ends inside the local colour table"}},
        {"pygif-invalid-code.gif",
         {0,
          "codes beyond the table make entry 7 its own prefix; its endless string would "
          "overflow the stack, so the decode fails"}},
        {"wuffs-artificial-no-frames.gif", {0, "no image"}},
        {"wuffs-artificial-pixel-data-not-enough.gif",
         {1, "the end code comes after 1 of 4 pixels: a partial row, and the frame loads"}},
        {"wuffs-artificial-zero-width-frame.gif",
         {1, "an image of size 0 decodes to a DIB without pixels"}},
    };
    return refused;
}

class CorpusDecodeTest : public LeakCheckedTest,
                         public ::testing::WithParamInterface<std::string> {};

TEST_P(CorpusDecodeTest, EveryFrameAsGiflibDecodesIt) {
    const std::string path = CorpusDir() + "/" + GetParam();
    const Bytes stream = ReadFileBytes(path);
    DecodedGif gif = ReadWithGiflib(stream);
    if (!gif.ok) {
        int frames = LoadUntilNull(path);
        RecordProperty("giflib", gif.error);
        RecordProperty("framesLoaded", frames);
        auto known = RefusedFiles().find(GetParam());
        ASSERT_NE(known, RefusedFiles().end()) << "refused by giflib; " << frames << " frames load";
        EXPECT_EQ(frames, known->second.frames) << known->second.reason;
        return;
    }
    ExpectEveryFrame(gif, stream, ToWide(path).c_str());
}

uint32_t ReadLE32(const Bytes& bytes, size_t at) {
    return (uint32_t)bytes[at] | (uint32_t)bytes[at + 1] << 8 | (uint32_t)bytes[at + 2] << 16 |
           (uint32_t)bytes[at + 3] << 24;
}

TEST_P(CorpusDecodeTest, GifplugLoadWritesTheFileHeaderAndTheDib) {
    const std::string path = CorpusDir() + "/" + GetParam();
    DecodedGif gif = ReadWithGiflib(ReadFileBytes(path));
    const int count = gif.ok ? (int)gif.frames.size() : LoadUntilNull(path);
    std::vector<int> frames = {0};
    if (count > 1) frames.push_back(count - 1);
    const WideString widePath = ToWide(path);
    const std::string bmp = TempPath("frame.bmp");
    for (int frame : frames) {
        LoadedFrame want = LoadFrame(widePath.c_str(), nullptr, frame);
        for (const char* memory : {"", "--memory"}) {
            SCOPED_TRACE("frame " + std::to_string(frame) + " " + memory);
            std::remove(bmp.c_str());
            std::vector<std::string> arguments = {"load", "--quiet", "--frame",
                                                  std::to_string(frame)};
            if (*memory) arguments.push_back(memory);
            arguments.push_back(path);
            arguments.push_back(bmp);
            ToolRun run = RunTool(arguments);
            if (!want.loaded) {
                EXPECT_EQ(run.exitCode, GIF_STATUS_FAILURE) << run.err;
                EXPECT_FALSE(FileExists(bmp));
                continue;
            }
            EXPECT_EQ(run.exitCode, 0) << run.err;
            EXPECT_EQ(run.err, "");
            Bytes written = ReadFileBytes(bmp);
            ASSERT_EQ(written.size(), 14 + want.bytes.size());
            EXPECT_EQ(written[0], 'B');
            EXPECT_EQ(written[1], 'M');
            EXPECT_EQ(ReadLE32(written, 2), written.size());
            EXPECT_EQ(ReadLE32(written, 6), 0u);  // the two reserved fields
            EXPECT_EQ(ReadLE32(written, 10), 14 + 40 + 4 * want.pixels.colours.size());
            EXPECT_TRUE(Bytes(written.begin() + 14, written.end()) == want.bytes)
                << "the BMP's DIB is not the loaded one";
        }
    }
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
    return TestNameOf(info.param);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusDecodeTest, ::testing::ValuesIn(CorpusFiles()), TestName);

}  // namespace
