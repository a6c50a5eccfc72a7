// The information scan over every file of the corpus, checked against giflib: the image
// count, each image's size and interlacing, the sum of heights and the last comment. Files giflib
// refuses must still scan without a fault and without leaving anything held.
#include <gif_lib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "gifplugin.h"
#include "info_scan.h"
#include "test_support.h"

namespace {

struct OracleImage {
    uint32_t width;
    uint32_t height;
    bool interlaced;
};

struct Oracle {
    bool accepted = false;
    std::vector<OracleImage> images;
    bool hasComment = false;
    std::string lastComment;  // the sub-blocks of the last comment extension that holds text
};

void TakeComment(const ExtensionBlock* blocks, int count, Oracle* oracle) {
    bool inComment = false;
    for (int i = 0; i < count; i++) {
        const ExtensionBlock& block = blocks[i];
        if (block.Function == COMMENT_EXT_FUNC_CODE) {
            oracle->hasComment = true;
            oracle->lastComment.assign((const char*)block.Bytes, (size_t)block.ByteCount);
            inComment = true;
        } else if (block.Function == CONTINUE_EXT_FUNC_CODE && inComment) {
            oracle->lastComment.append((const char*)block.Bytes, (size_t)block.ByteCount);
        } else {
            inComment = false;
        }
    }
}

Oracle ReadWithGiflib(const std::string& path) {
    Oracle oracle;
    int error = 0;
    GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
    if (!gif) return oracle;
    if (DGifSlurp(gif) == GIF_OK) {
        oracle.accepted = true;
        for (int i = 0; i < gif->ImageCount; i++) {
            const SavedImage& image = gif->SavedImages[i];
            oracle.images.push_back({(uint32_t)image.ImageDesc.Width,
                                     (uint32_t)image.ImageDesc.Height, image.ImageDesc.Interlace});
            TakeComment(image.ExtensionBlocks, image.ExtensionBlockCount, &oracle);
        }
        TakeComment(gif->ExtensionBlocks, gif->ExtensionBlockCount, &oracle);
    }
    DGifCloseFile(gif, &error);
    return oracle;
}

uint32_t RecordField(const Bytes& record, int offset, int width) {
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; i--) value = value << 8 | record[offset + i];
    return value;
}

// Files giflib refuses or reads differently, with what the scan makes of them and why. The scan
// decodes nothing and walks on over junk and cut-off data, so most of these are counted whole.
struct KnownDifference {
    int imageCount;
    int32_t heightSum;
    uint32_t firstWidth;  // image 0's measures, or the caller's bytes when there is no image
    uint32_t firstHeight;
    const char* reason;
};

// The caller's record before the call, byte by byte and as a 32-bit field.
const uint8_t kUntouchedByte = 0xA5;
const uint32_t kUntouchedField = 0xA5A5A5A5;

const std::map<std::string, KnownDifference>& KnownDifferences() {
    static const std::map<std::string, KnownDifference> known = {
        {"its-55abb3cc-ends-at-descriptor.gif",
         {2, 45, 100, 45, "the 0x2C at the very end counts as a second image, all zeros"}},
        {"its-fc3e2b99-one-pixel-short.gif", {1, 45, 100, 45, "a pixel short: not decoded"}},
        {"libgd-no-trailer.gif", {1, 4, 4, 4, "the walk ends at the end without a trailer"}},
        {"libgd-ossfuzz5700.gif",
         {1, 32, 32, 32, "the descriptor is whole; its cut data and code size are not looked at"}},
        {"nsgif-afl-000128-gct-cut.gif",
         {0, 0, kUntouchedField, kUntouchedField, "ends inside the global table: no image"}},
        {"nsgif-lzwoob.gif", {1, 4, 27, 4, "a minimum code size of 12 is not looked at"}},
        {"pillow-test-extents-transparency.gif",
         {2, 200, 100, 100, "the pasted header holds no introducer byte and is stepped over"}},
        {"pygif-image-zero-size.gif",
         {1, 0, 0, 0, "an image of size 0 cut in its local table is still an image"}},
        {"pygif-invalid-code.gif", {1, 2, 2, 2, "a code beyond the table: not decoded"}},
        {"wuffs-artificial-no-frames.gif",
         {0, 0, kUntouchedField, kUntouchedField, "giflib refuses a stream without images"}},
        {"wuffs-artificial-pixel-data-not-enough.gif", {1, 2, 2, 2, "too few pixels: not decoded"}},
        {"wuffs-artificial-zero-width-frame.gif",
         {1, 0, 0, 0, "giflib refuses an image of size 0; the scan counts it"}},
    };
    return known;
}

struct Scan {
    int32_t sum;
    int status;
    Bytes record;
};

Scan ScanFile(const std::string& path, int32_t imageIndex) {
    WideString wide = ToWide(path);
    Scan scan;
    scan.record.assign(GIF_INFO_RECORD_SIZE, kUntouchedByte);
    scan.sum = ScanGifInfo(wide.c_str(), nullptr, imageIndex, scan.record.data());
    scan.status = GetLastHostStatus();
    return scan;
}

class CorpusScanTest : public LeakCheckedTest {};

TEST_F(CorpusScanTest, AgreesWithGiflib) {
    std::vector<std::string> files = CorpusFiles();
    ASSERT_FALSE(files.empty()) << "no corpus in " << CorpusDir();
    int compared = 0;
    for (const std::string& name : files) {
        SCOPED_TRACE(name);
        std::string path = CorpusDir() + "/" + name;
        Oracle oracle = ReadWithGiflib(path);
        Scan first = ScanFile(path, 0);
        EXPECT_EQ(CountOpenHostFiles(), 0);
        auto known = KnownDifferences().find(name);
        if (known != KnownDifferences().end()) {
            SCOPED_TRACE(known->second.reason);
            EXPECT_EQ(first.status, GIF_STATUS_SUCCESS);
            EXPECT_EQ((int)RecordField(first.record, GIF_INFO_IMAGE_COUNT, 2),
                      known->second.imageCount);
            EXPECT_EQ(first.sum, known->second.heightSum);
            EXPECT_EQ(RecordField(first.record, GIF_INFO_WIDTH, 4), known->second.firstWidth);
            EXPECT_EQ(RecordField(first.record, GIF_INFO_HEIGHT, 4), known->second.firstHeight);
            continue;
        }
        if (!oracle.accepted) {
            // Refused by giflib for a reason not listed: the stream must still scan to its end.
            Bytes bytes = ReadFileBytes(path);
            bool signature = bytes.size() >= 6 && (memcmp(bytes.data(), "GIF87a", 6) == 0 ||
                                                   memcmp(bytes.data(), "GIF89a", 6) == 0);
            EXPECT_EQ(first.status, signature ? GIF_STATUS_SUCCESS : GIF_STATUS_FAILURE);
            EXPECT_GE(first.sum, 0);
            continue;
        }
        compared++;
        ASSERT_EQ(first.status, GIF_STATUS_SUCCESS);

        // giflib does not keep the signature (its version call answers from the extensions
        // used), so the version is checked against the file's own first bytes.
        Bytes bytes = ReadFileBytes(path);
        uint32_t version = memcmp(bytes.data(), "GIF87a", 6) == 0 ? 6 : 7;
        EXPECT_EQ(RecordField(first.record, GIF_INFO_VERSION, 2), version);
        EXPECT_EQ((int)RecordField(first.record, GIF_INFO_IMAGE_COUNT, 2),
                  (int)oracle.images.size());

        int64_t heights = 0;
        for (size_t i = 0; i < oracle.images.size(); i++) {
            SCOPED_TRACE("image " + std::to_string(i));
            const OracleImage& image = oracle.images[i];
            heights += image.height;
            Scan scan = i == 0 ? first : ScanFile(path, (int32_t)i);
            EXPECT_EQ(RecordField(scan.record, GIF_INFO_WIDTH, 4), image.width);
            EXPECT_EQ(RecordField(scan.record, GIF_INFO_HEIGHT, 4), image.height);
            EXPECT_EQ(RecordField(scan.record, GIF_INFO_INTERLACE_FLAG, 2),
                      image.interlaced ? 1u : 0u);
            uint32_t depth = RecordField(scan.record, GIF_INFO_COLOR_DEPTH, 2);
            EXPECT_TRUE(depth >= 1 && depth <= 8) << depth;
        }
        EXPECT_EQ(first.sum, (int32_t)heights);

        const char* comment = (const char*)first.record.data() + GIF_INFO_COMMENT_TEXT;
        if (oracle.hasComment) {
            size_t kept = oracle.lastComment.size() < GIF_INFO_COMMENT_SIZE - 1
                              ? oracle.lastComment.size()
                              : GIF_INFO_COMMENT_SIZE - 1;
            EXPECT_EQ(std::string(comment, kept), oracle.lastComment.substr(0, kept));
            EXPECT_EQ(comment[kept], 0);
        } else {
            EXPECT_EQ(comment[0], 0);
            EXPECT_EQ((uint8_t)comment[1], kUntouchedByte);
        }
    }
    EXPECT_GT(compared, 0);
}

}  // namespace
