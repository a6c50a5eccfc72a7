// Round trips through the whole plug-in: every frame of every corpus file, loaded as a DIB, saved
// again plain and interlaced, and read back (by giflib too where it is built) with the same indices
// and palette, its image data byte for byte that of the plain reference encoder.
#include <fstream>
#include <map>

#include "gifplugin.h"
#include "host_api.h"
#include "writer_reference.h"
#include "writer_support.h"

namespace {

class CorpusRoundTrip : public LeakCheckedTest,
                        public ::testing::WithParamInterface<std::string> {};

// The frame counts the corpus manifest states for its well-formed files, so that a loader that
// yields nothing cannot make the round trip pass unseen.
std::map<std::string, int> ManifestFrameCounts() {
    std::map<std::string, int> counts;
    std::ifstream manifest(CorpusDir() + "/MANIFEST.tsv");
    std::string line;
    while (std::getline(manifest, line)) {
        size_t tab = line.find('\t');
        size_t frames = line.find(" frame");
        if (tab == std::string::npos || frames == std::string::npos) continue;
        if (line.find("MALFORMED") != std::string::npos) continue;
        size_t number = line.rfind(' ', frames - 1);
        counts[line.substr(0, tab)] = atoi(line.c_str() + number + 1);
    }
    return counts;
}

size_t TableSizeFor(size_t colours) { return colours <= 2 ? 2 : colours <= 16 ? 16 : 256; }

// dib saved to memory through the plug-in and read back.
void ExpectSavedLikeLoaded(HGLOBAL dib, const DibPixels& pixels, int interlaced) {
    std::vector<uint32_t> palette = pixels.colours;
    palette.resize(TableSizeFor(pixels.colours.size()), 0);
    HGLOBAL block = nullptr;
    ASSERT_EQ(
        _QVGifFileSave(nullptr, dib, &block, interlaced, 0, 0, 0, 0, 0, 0, nullptr, 1, 0, 0, 0), 1);
    Bytes stream = ReadStreamBlock(block);
    QVFreeMemory(block);
    DecodedGif read = ReadBack(stream);
    ASSERT_TRUE(read.ok) << read.error;
    ASSERT_EQ(read.frames.size(), 1u);
    const DecodedFrame& saved = read.frames[0];
    EXPECT_EQ(saved.width, pixels.width);
    EXPECT_EQ(saved.height, pixels.height);
    EXPECT_EQ(saved.interlaced, interlaced != 0);
    EXPECT_EQ(saved.palette, palette);
    EXPECT_TRUE(saved.rows == pixels.rowsFromTop) << "indices differ";
    DibPicture picture;
    picture.width = pixels.width;
    picture.height = pixels.height;
    picture.bitCount = pixels.bitCount;
    picture.colours = pixels.colours;
    picture.rowsFromTop = pixels.rowsFromTop;
    GifLayout layout = WalkGif(stream);
    ASSERT_EQ(layout.images.size(), 1u);
    EXPECT_TRUE(WithCounts(layout.images[0].subBlocks) ==
                ReferenceImageData(picture, interlaced, 0, 0).subBlocks)
        << "the data differs from the reference encoder's";
}

TEST_P(CorpusRoundTrip, EveryFrameKeepsItsIndicesAndPalette) {
    const WideString path = ToWide(CorpusDir() + "/" + GetParam());
    int32_t frame = 0;
    for (;; frame++) {
        // A progress context of our own: no dialog for every frame.
        HGLOBAL dib = _QVGifFileLoad(path.c_str(), nullptr, frame, 1, 0, 0, 0);
        if (!dib) break;
        SCOPED_TRACE("frame " + std::to_string(frame));
        DibPixels pixels;
        EXPECT_TRUE(ReadPackedDib(dib, &pixels));
        for (int interlaced : {0, 1}) {
            SCOPED_TRACE(interlaced ? "interlaced" : "plain");
            ExpectSavedLikeLoaded(dib, pixels, interlaced);
        }
        GlobalFree(dib);
    }
    std::map<std::string, int> expected = ManifestFrameCounts();
    if (expected.count(GetParam())) {
        EXPECT_EQ(frame, expected[GetParam()]);
    }
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
    return TestNameOf(info.param);
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusRoundTrip, ::testing::ValuesIn(CorpusFiles()), TestName);

}  // namespace
