// Loads of frames through the entry point, checked against the model of frame_model.h.
#include "frame_checks.h"

#include <string.h>

#include <algorithm>
#include <string>

#include "gifplugin.h"

// Loads GIF frames through the plug-in's entry point and compares each returned DIB with the frame
// the model predicts. ExpectEveryFrame drives the rest: it steps the model and the loader through
// the images in stream order, because a composed frame depends on the images before it. A load
// copies the DIB's bytes and unpacks its pixels, so the checks work on copies and no handle
// outlives LoadFrame.
LoadedFrame LoadFrame(const WCHAR* path, HGLOBAL stream, int frame) {
    LoadedFrame result;
    HGLOBAL dib = _QVGifFileLoad(path, stream, frame, OWN_PROGRESS_CONTEXT, 0, 0, 0);
    // Read before any other host call, so that the status is the load's own; a null load still
    // reports it.
    result.status = GetLastHostStatus();
    if (!dib) return result;
    result.loaded = true;
    result.bytes = ReadMemoryBlock(dib);
    EXPECT_TRUE(ReadPackedDib(dib, &result.pixels)) << "not a packed DIB of 1, 4 or 8 bits";
    GlobalFree(dib);
    return result;
}

namespace {

// Counts over the area both images share, so a difference in size does not show in the count. The
// post-increment lets only the first mismatch write the position.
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

}  // namespace

namespace {

// On a canvas drawn in the images' own colours, each pixel of the DIB shows its own colour, or,
// when more than 256 show, the listed colour nearest to it.
void ExpectOwnColours(const LoadedFrame& got, const Composition& composition) {
    const std::vector<uint32_t>& listed = got.pixels.colours;
    size_t wrong = 0;
    for (size_t y = 0; y < composition.colourRows.size(); y++) {
        for (size_t x = 0; x < composition.colourRows[y].size(); x++) {
            uint32_t want = composition.colourRows[y][x];
            uint8_t index = got.pixels.rowsFromTop.at(y).at(x);
            // An index past the table gives a value with the top byte set, which no 0xRRGGBB
            // colour can equal, so it counts as a mismatch.
            uint32_t shown = index < listed.size() ? listed[index] : 0xFF000000;
            bool isListed = std::find(listed.begin(), listed.end(), want) != listed.end();
            // A colour may be replaced only when the table is full at 256 entries and lacks it.
            // That pixel is passed over here; ExpectFrame compares its exact index.
            if (shown != want && (isListed || listed.size() < 256)) wrong++;
        }
    }
    EXPECT_EQ(wrong, 0u) << "pixels not in their own image's colour";
}

}  // namespace

void ExpectFrame(const LoadedFrame& got, const ExpectedFrame& want) {
    // Ends this function when the block is too short for a header, so the copy below stays within
    // the bytes.
    ASSERT_GE(got.bytes.size(), 40u);
    BITMAPINFOHEADER header;
    memcpy(&header, got.bytes.data(), 40);
    const uint32_t entries = (uint32_t)want.palette.size();
    // Rows are padded to whole 32-bit words: 5 pixels at 4 bits are 20 bits, (20 + 31) / 32 * 4 =
    // 4 bytes; 33 pixels at 1 bit take 8.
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
    // A full table is written as 0, the DIB convention for it: 16 entries at 4 bits expect 0, 5
    // entries expect 5.
    EXPECT_EQ(header.biClrUsed, entries == 1u << want.bitCount ? 0 : entries);
    EXPECT_EQ(header.biClrImportant, 0u);
    EXPECT_EQ(got.bytes.size(), 40 + 4 * entries + stride * want.height);
    EXPECT_TRUE(got.pixels.colours == want.palette) << "the colour table differs";
    if (got.pixels.rowsFromTop.size() == want.rows.size()) {
        EXPECT_TRUE(got.pixels.rowsFromTop == want.rows)
            << FirstDifference(got.pixels.rowsFromTop, want.rows);
    }
}

void ExpectEveryFrame(const DecodedGif& gif, const Bytes& stream, const WCHAR* widePath) {
    HGLOBAL block = MakeMemoryBlock(stream);
    Composition composition = StartComposition(gif, stream);
    const int count = (int)gif.frames.size();
    for (int frame = 0; frame < count; frame++) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        // The model steps before the load is judged, so a frame that fails to load does not put
        // the later ones out of step.
        ExpectedFrame want = ExpectNextFrame(&composition, gif.frames[frame]);
        LoadedFrame fromMemory = LoadFrame(nullptr, block, frame);
        if (!fromMemory.loaded) {
            ADD_FAILURE() << "null, status " << fromMemory.status;
            continue;
        }
        EXPECT_EQ(fromMemory.status, GIF_STATUS_SUCCESS);
        ExpectFrame(fromMemory, want);
        // The composition now holds the state after this image; its colour rows describe the DIB
        // only for a composed frame whose tables have differed.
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
    // The same block serves all the memory loads above, so it is released only after the last one.
    GlobalFree(block);
}
