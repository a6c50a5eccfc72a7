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
#include "reader_decode_builders.h"
#include "frame_model.h"
#include "writer_support.h"

namespace {

// Any non-null context of the caller's own: the load opens no progress dialog.
const uint64_t OWN_PROGRESS_CONTEXT = 1;

struct LoadedFrame {
    bool loaded = false;
    int status = -1;  // the host's last status after the call
    Bytes bytes;      // the whole DIB block
    DibPixels pixels;
};

LoadedFrame LoadFrame(const WCHAR* path, HGLOBAL stream, int frame) {
    LoadedFrame result;
    HGLOBAL dib = _QVGifFileLoad(path, stream, frame, OWN_PROGRESS_CONTEXT, 0, 0, 0);
    result.status = GetLastHostStatus();
    if (!dib) return result;
    result.loaded = true;
    result.bytes = ReadMemoryBlock(dib);
    EXPECT_TRUE(ReadPackedDib(dib, &result.pixels)) << "not a packed DIB of 1, 4 or 8 bits";
    GlobalFree(dib);
    return result;
}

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

std::string FirstDifference(const IndexRows& got, const IndexRows& want) {
    size_t differing = 0;
    std::string first;
    for (size_t y = 0; y < want.size() && y < got.size(); y++) {
        for (size_t x = 0; x < want[y].size() && x < got[y].size(); x++) {
            if (got[y][x] == want[y][x]) continue;
            if (!differing++) {
                first = "row " + std::to_string(y) + " column " + std::to_string(x) + ": loaded " +
                        std::to_string(got[y][x]) + ", expected " + std::to_string(want[y][x]);
            }
        }
    }
    return std::to_string(differing) + " pixels differ, first at " + first;
}

void ExpectFrame(const LoadedFrame& got, const ExpectedFrame& want) {
    ASSERT_GE(got.bytes.size(), 40u);
    BITMAPINFOHEADER header;
    memcpy(&header, got.bytes.data(), 40);
    const uint32_t entries = (uint32_t)want.palette.size();
    const uint32_t stride = ((uint32_t)want.width * want.bitCount + 31) / 32 * 4;
    EXPECT_EQ(header.biSize, 40u);
    EXPECT_EQ(header.biWidth, want.width);
    EXPECT_EQ(header.biHeight, want.height);
    EXPECT_EQ(header.biPlanes, 1);
    EXPECT_EQ(header.biBitCount, want.bitCount);
    EXPECT_EQ(header.biCompression, 0u);
    EXPECT_EQ(header.biSizeImage, stride * want.height);
    EXPECT_EQ(header.biXPelsPerMeter, 0);
    EXPECT_EQ(header.biYPelsPerMeter, 0);
    EXPECT_EQ(header.biClrUsed, entries == 1u << want.bitCount ? 0 : entries);
    EXPECT_EQ(header.biClrImportant, 0u);
    EXPECT_EQ(got.bytes.size(), 40 + 4 * entries + stride * want.height);
    EXPECT_TRUE(got.pixels.colours == want.palette) << "the colour table differs";
    if (got.pixels.rowsFromTop.size() == want.rows.size()) {
        EXPECT_TRUE(got.pixels.rowsFromTop == want.rows)
            << FirstDifference(got.pixels.rowsFromTop, want.rows);
    }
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

// On a canvas drawn in the images' own colours, each pixel of the DIB shows its own colour, or,
// when more than 256 show, the listed colour nearest to it.
void ExpectOwnColours(const LoadedFrame& got, const Composition& composition) {
    const std::vector<uint32_t>& listed = got.pixels.colours;
    size_t wrong = 0;
    for (size_t y = 0; y < composition.colourRows.size(); y++) {
        for (size_t x = 0; x < composition.colourRows[y].size(); x++) {
            uint32_t want = composition.colourRows[y][x];
            uint8_t index = got.pixels.rowsFromTop.at(y).at(x);
            uint32_t shown = index < listed.size() ? listed[index] : 0xFF000000;
            bool isListed = std::find(listed.begin(), listed.end(), want) != listed.end();
            if (shown != want && (isListed || listed.size() < 256)) wrong++;
        }
    }
    EXPECT_EQ(wrong, 0u) << "pixels not in their own image's colour";
}

// Every frame giflib reads from stream against the composition of giflib's images; from the
// file at widePath too when it is given.
void ExpectEveryFrame(const DecodedGif& gif, const Bytes& stream, const WCHAR* widePath) {
    HGLOBAL block = MakeMemoryBlock(stream);
    Composition composition = StartComposition(gif, stream);
    const int count = (int)gif.frames.size();
    for (int frame = 0; frame < count; frame++) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        ExpectedFrame want = ExpectNextFrame(&composition, gif.frames[frame]);
        LoadedFrame fromMemory = LoadFrame(nullptr, block, frame);
        if (!fromMemory.loaded) {
            ADD_FAILURE() << "null, status " << fromMemory.status;
            continue;
        }
        EXPECT_EQ(fromMemory.status, GIF_STATUS_SUCCESS);
        ExpectFrame(fromMemory, want);
        if (composition.disposal == 1 && composition.tablesDiffer)
            ExpectOwnColours(fromMemory, composition);
        if (widePath) {
            LoadedFrame fromFile = LoadFrame(widePath, nullptr, frame);
            EXPECT_TRUE(fromMemory.bytes == fromFile.bytes)
                << "file and memory give different DIBs";
        }
    }
    // One past the last image: null, from either source.
    LoadedFrame beyond = LoadFrame(nullptr, block, count);
    EXPECT_FALSE(beyond.loaded) << "frame " << count << " of " << count;
    EXPECT_EQ(beyond.status, GIF_STATUS_FAILURE);
    if (widePath) {
        beyond = LoadFrame(widePath, nullptr, count);
        EXPECT_FALSE(beyond.loaded) << "frame " << count << " of " << count;
        EXPECT_EQ(beyond.status, GIF_STATUS_FAILURE);
    }
    GlobalFree(block);
}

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

// Small animations whose later composed images bring tables of their own, each against giflib's
// images drawn in their own colours.
struct ColourCase {
    const char* name;
    Bytes stream;
};

const int RESOLUTION_1 = 0x00;  // screen flags: colour resolution 1 bit
const int RESOLUTION_2 = 0x10;
const int RESOLUTION_8 = 0x70;
const Bytes TRAILER = {0x3B};

// Image data coding the pixels (top row first) one root code each.
Bytes PixelData(int minCodeSize, const IndexRows& rows) {
    std::vector<int> codes = {1 << minCodeSize};
    for (const auto& row : rows) codes.insert(codes.end(), row.begin(), row.end());
    codes.push_back((1 << minCodeSize) + 1);
    return ImageData(minCodeSize, codes, 255);
}

std::vector<uint32_t> Ramp(int entries, uint32_t first, uint32_t step) {
    std::vector<uint32_t> colours;
    for (int i = 0; i < entries; i++) colours.push_back((first + step * (uint32_t)i) & 0xFFFFFF);
    return colours;
}

IndexRows Counting(int width, int height, int from) {
    IndexRows rows(height, std::vector<uint8_t>(width));
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) rows[y][x] = (uint8_t)(from + y * width + x);
    return rows;
}

std::vector<ColourCase> ColourCases() {
    const uint32_t RED = 0xFF0000, GREEN = 0x00FF00, BLUE = 0x0000FF, WHITE = 0xFFFFFF;
    const std::vector<uint32_t> four = {RED, GREEN, BLUE, WHITE};
    // Encoders often pad a short table with black to a power of two.
    const std::vector<uint32_t> paddedA = {RED, GREEN, 0, 0};
    const std::vector<uint32_t> paddedB = {BLUE, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint32_t> sixteen = four;
    for (uint32_t c : Ramp(12, 0x101010, 0x0A0A0A)) sixteen.push_back(c);
    // Two tables of 256 colours, none shared: the second image's show as the nearest of the
    // first's, and two of its colours lie as near to two listed ones.
    std::vector<uint32_t> first256 = Ramp(256, 0x000000, 0x010203);
    std::vector<uint32_t> second256 = Ramp(256, 0x000001, 0x010203);
    return {
        {"later-table-bigger",
         Concat({GifHeader("GIF89a", 4, 2, RESOLUTION_2, four), GraphicControl(1, -1),
                 ImageBlock(0, 0, 4, 2, false, {}, PixelData(2, {{0, 1, 2, 3}, {3, 2, 1, 0}})),
                 ImageBlock(1, 1, 2, 1, false, sixteen, PixelData(4, {{9, 15}})), TRAILER})},
        {"two-colours-rise-to-four-bits",
         Concat({GifHeader("GIF89a", 12, 2, RESOLUTION_1, {RED, GREEN}), GraphicControl(1, -1),
                 ImageBlock(0, 0, 12, 2, false, {},
                            PixelData(2, {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
                                          {0, 1, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}})),
                 ImageBlock(3, 0, 2, 2, false, four, PixelData(2, {{2, 3}, {3, 2}})), TRAILER})},
        {"tables-padded-with-black",
         Concat({GifHeader("GIF89a", 4, 1, RESOLUTION_2, {}), GraphicControl(1, -1),
                 ImageBlock(0, 0, 4, 1, false, paddedA, PixelData(2, {{0, 1, 2, 3}})),
                 ImageBlock(2, 0, 2, 1, false, paddedB, PixelData(3, {{0, 7}})), TRAILER})},
        {"more-than-256-colours",
         Concat({GifHeader("GIF89a", 32, 16, RESOLUTION_8, first256), GraphicControl(1, -1),
                 ImageBlock(0, 0, 32, 16, false, {},
                            PixelData(8,
                                      [] {
                                          IndexRows rows = Counting(32, 8, 0);
                                          IndexRows more = Counting(32, 8, 0);
                                          rows.insert(rows.end(), more.begin(), more.end());
                                          return rows;
                                      }())),
                 ImageBlock(0, 8, 32, 8, false, second256, PixelData(8, Counting(32, 8, 0))),
                 TRAILER})},
        // Transparency is tested on the image's own index: at depth 4, index 17 is not the
        // transparent 1, and lies past its 4-entry table, so it shows black.
        {"transparency-across-a-table-change",
         Concat({GifHeader("GIF89a", 4, 1, RESOLUTION_2, four), GraphicControl(1, -1),
                 ImageBlock(0, 0, 4, 1, false, {}, PixelData(2, {{0, 1, 2, 3}})),
                 GraphicControl(1, 1),
                 ImageBlock(0, 0, 4, 1, false, {WHITE, BLUE, GREEN, 0x808080},
                            PixelData(5, {{1, 3, 17, 1}})),
                 GraphicControl(1, 2),
                 ImageBlock(0, 0, 4, 1, false, {}, PixelData(2, {{2, 2, 0, 2}})), TRAILER})},
    };
}

void PrintTo(const ColourCase& colourCase, std::ostream* out) { *out << colourCase.name; }

class ColourCaseTest : public LeakCheckedTest, public ::testing::WithParamInterface<ColourCase> {};

TEST_P(ColourCaseTest, ComposedFramesShowEachImagesOwnColours) {
    const Bytes& stream = GetParam().stream;
    DecodedGif gif = ReadWithGiflib(stream);
    ASSERT_TRUE(gif.ok) << gif.error;
    ExpectEveryFrame(gif, stream, nullptr);
}

std::string ColourCaseName(const ::testing::TestParamInfo<ColourCase>& param) {
    return TestNameOf(param.param.name);
}

INSTANTIATE_TEST_SUITE_P(Colours, ColourCaseTest, ::testing::ValuesIn(ColourCases()),
                         ColourCaseName);

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
    return TestNameOf(info.param);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusDecodeTest, ::testing::ValuesIn(CorpusFiles()), TestName);

}  // namespace
