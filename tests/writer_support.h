// Helpers of the tests of what the plug-in writes: DIBs built byte by byte (bottom-up or top-down,
// with chosen padding), saves to memory and to files, a small block walker over written streams, an
// LSB-first LZW code reader with a decoder of its own, and streams read back by it and by giflib.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "stream_writer.h"
#include "test_support.h"

typedef std::vector<std::vector<uint8_t>> IndexRows;  // colour indices, top row first

struct DibPicture {
    int width = 0;
    int height = 0;
    int bitCount = 8;
    std::vector<uint32_t> colours;  // 0xRRGGBB
    IndexRows rowsFromTop;
    bool topDown = false;      // rows stored top row first, with a negative biHeight
    uint8_t padding = 0;       // the value of every row bit beyond the last pixel
    uint32_t headerSize = 40;  // biSize; the colour table follows it
};

// The packed DIB's bytes: header, colour table at headerSize, rows.
Bytes MakeDibBytes(const DibPicture& picture);
// The same in a movable global block, which the caller frees.
HGLOBAL MakeDib(const DibPicture& picture);
// Patches the header of an existing DIB block in place.
void EditDibHeader(HGLOBAL dib, void (*edit)(BITMAPINFOHEADER* header));

// Rows of pseudo-random indices below limit, the same for the same seed.
IndexRows RandomRows(int width, int height, int limit, uint32_t seed);
// count colours, each different and none black.
std::vector<uint32_t> Greys(int count);
// A picture of the given rows whose table holds the 2^bitCount greys.
DibPicture GreyPicture(int width, int height, int bitCount, IndexRows rows);

// WriteGifStream with options to path (empty: memory) and the memory handle *block.
int WriteWith(const std::string& path, HGLOBAL dib, HGLOBAL* block, const SaveOptions& options);
// A save to a new memory block: the stream, or empty after a failure. The block is freed.
Bytes SaveToMemory(HGLOBAL dib, const SaveOptions& options, int* result = nullptr);
// The stream a memory stream block holds.
Bytes ReadStreamBlock(HGLOBAL block);

// A written stream, block by block.
struct GifExtension {
    uint8_t label = 0;
    std::vector<Bytes> subBlocks;
};
struct GifImage {
    size_t offset = 0;  // of the 0x2C
    uint16_t left = 0, top = 0, width = 0, height = 0;
    uint8_t flags = 0;
    Bytes localTable;
    uint8_t minCodeSize = 0;
    std::vector<Bytes> subBlocks;
};
struct GifLayout {
    bool ok = false;
    std::string error;
    std::string signature;
    uint16_t screenWidth = 0, screenHeight = 0;
    uint8_t screenFlags = 0, background = 0, aspect = 0;
    Bytes globalTable;
    std::vector<GifExtension> extensions;  // in stream order
    std::vector<GifImage> images;
    // One letter per block in order: A application, G graphic control, C comment, X other
    // extension, I image, T trailer.
    std::string sequence;
    size_t trailerOffset = 0;
};
GifLayout WalkGif(const Bytes& stream);
// The sub-blocks as written: each count byte, then its bytes.
Bytes WithCounts(const std::vector<Bytes>& subBlocks);
Bytes Joined(const std::vector<Bytes>& subBlocks);
// The graphic control extension in front of image i, by position in the sequence; null if none.
const GifExtension* ControlOf(const GifLayout& layout, size_t image);

// LZW codes read back least significant bit first, each with the width it was read at; the
// width follows the table a decoder builds. Stops after the end code or when the data runs out.
struct LzwCode {
    int code;
    int width;
};
std::vector<LzwCode> ReadLzwCodes(const Bytes& data, int minCodeSize);
// Decodes codes to pixels in stream order; pixels may be null to count only. -1 on a code no
// decoder accepts.
int64_t DecodeLzwCodes(const std::vector<LzwCode>& codes, int minCodeSize,
                       std::vector<uint8_t>* pixels);
// The pixels of image i in the order they are stored in the stream.
std::vector<uint8_t> StreamOrderPixels(const GifLayout& layout, size_t image);

// The rows of an interlaced image in the order the stream holds them, pass by pass.
std::vector<int> InterlacedRows(int height);

// A stream as a decoder reads it, rows de-interlaced.
struct DecodedFrame {
    int left = 0, top = 0, width = 0, height = 0;
    bool interlaced = false;
    std::vector<uint32_t> palette;  // the table in force, local or global, as 0xRRGGBB
    IndexRows rows;
    int delay = -1, disposal = -1, transparentIndex = -1;  // -1: no graphic control
    int graphicControls = 0;            // Graphic Control Extensions since the image before
    std::vector<std::string> comments;  // the comment extensions since the image before
};
struct DecodedGif {
    bool ok = false;
    std::string error;
    int screenWidth = 0, screenHeight = 0;
    bool looping = false;  // a NETSCAPE2.0 extension is the first block, before the first image
    std::vector<DecodedFrame> frames;
    std::vector<std::string> trailingComments;  // the comment extensions after the last image
};

// The walker and the decoder above alone: ok only for a stream that is whole and well formed,
// every image exactly its pixels, no code that an encoder would not write.
DecodedGif ReadWithWalker(const Bytes& stream);
// A stream the plug-in wrote, read back by the walker and the decoder above, which want it whole
// and every image exactly its pixels. Where the build has giflib, giflib must read it the same, or
// the test fails; giflib takes no image without pixels, so a stream with one is read by ours only.
DecodedGif ReadBack(const Bytes& stream);

// giflib's reading of a stream, for the corpus comparisons: giflib_reader.cpp where the build has
// giflib, giflib_absent.cpp elsewhere, whose reading fails with the reason.
bool HaveGiflib();
DecodedGif ReadWithGiflib(const Bytes& stream);
// Why a test that needs giflib is skipped.
extern const char* const NO_GIFLIB;

// Progress reports seen through the host's hook, for tests that count them.
struct ProgressReport {
    int done;
    int total;
    uint64_t context;
    bool operator==(const ProgressReport& other) const {
        return done == other.done && total == other.total && context == other.context;
    }
};
void StartRecordingProgress();
std::vector<ProgressReport> RecordedProgress();
