// The information scan over every file of the shared corpus, checked against giflib: the image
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

// Files whose scan legitimately differs from what giflib reads, with the scan's own answer.
struct KnownDifference {
    int imageCount;      // what the scan counts
    const char* reason;
};

const std::map<std::string, KnownDifference>& KnownDifferences() {
    static const std::map<std::string, KnownDifference> known = {};
    return known;
}

const uint8_t kUntouchedByte = 0xA5;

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
        if (!oracle.accepted) {
            // Refused by giflib: a truncated or malformed stream still scans to its end.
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

        auto known = KnownDifferences().find(name);
        int expectedCount = known != KnownDifferences().end() ? known->second.imageCount
                                                              : (int)oracle.images.size();
        EXPECT_EQ((int)RecordField(first.record, GIF_INFO_IMAGE_COUNT, 2), expectedCount);
        if (known != KnownDifferences().end()) continue;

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
            EXPECT_EQ((uint8_t)comment[0], kUntouchedByte);
        }
    }
    EXPECT_GT(compared, 0);
}

}  // namespace
