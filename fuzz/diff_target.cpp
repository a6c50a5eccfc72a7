// Fuzz target that checks answers: the input as a memory stream, decoded by giflib and loaded
// frame by frame. Each frame the plug-in loads must be the model's replay of giflib's images:
// index for index where the image stands alone, and where it is composed the canvas in the first
// table's indices or, where the tables disagree, in each image's own colours (past 256 colours,
// the nearest listed). Streams that the model does not describe are not compared: giflib's
// refusals, streams that are not well formed to the tests' own strict reader (the decoders part
// ways over codes that no encoder writes), image data that goes on behind its end code,
// extensions that the loader reads more leniently than giflib, images with more than one graphic
// control (giflib keeps the first, the loader the last); and frames past one that the block
// ceiling refuses.
#include <string.h>

#include "fuzz_support.h"
#include "frame_model.h"
#include "gifplugin.h"
#include "writer_support.h"

namespace {

// The first frames only: every load replays the stream from its start.
const int FRAMES_COMPARED = 8;
// The pixels of all images together that a stream may ask for to be compared.
const uint64_t IMAGE_PIXELS_MODELLED = (uint64_t)16 << 20;

// Whether an image's data goes on past the sub-block that holds its end code: the loader stops
// decoding there and walks the rest as blocks, where giflib passes over it.
bool DataAfterEndCode(const GifImage& image) {
    Bytes data;
    for (const Bytes& block : image.subBlocks) data.insert(data.end(), block.begin(), block.end());
    std::vector<LzwCode> codes = ReadLzwCodes(data, image.minCodeSize);
    if (codes.empty() || codes.back().code != (1 << image.minCodeSize) + 1) return false;
    size_t bits = 0;
    for (const LzwCode& code : codes) bits += (size_t)code.width;
    const size_t endByte = (bits + 7) / 8 - 1;
    size_t blockEnd = 0;
    for (size_t k = 0; k < image.subBlocks.size(); k++) {
        blockEnd += image.subBlocks[k].size();
        if (endByte < blockEnd) return k + 1 < image.subBlocks.size();
    }
    return false;
}

// The extensions the loader and giflib read alike: no unknown label (the loader walks its body
// as blocks), graphic controls of exactly 4 bytes (the loader does not believe the size), an
// application or plain-text extension whose first sub-block is not empty (the loader passes
// over the first one by its size, 0 too), and at most one graphic control per image.
bool ModelDescribes(const GifLayout& layout, const DecodedGif& gif) {
    size_t controls = 0;
    for (char block : layout.sequence) {
        if (block == 'X') return false;
        if (block == 'G' && ++controls > 1) return false;
        if (block == 'I') controls = 0;
    }
    for (const GifExtension& extension : layout.extensions) {
        if (extension.label == 0xF9 &&
            (extension.subBlocks.empty() || extension.subBlocks[0].size() != 4))
            return false;
        if ((extension.label == 0xFF || extension.label == 0x01) && extension.subBlocks.empty())
            return false;
    }
    for (const DecodedFrame& frame : gif.frames) {
        if (frame.graphicControls == 1 && frame.disposal < 0) return false;
    }
    for (const GifImage& image : layout.images) {
        if (DataAfterEndCode(image)) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BeginFuzzInput();
    Bytes input(data, data + size);
    // giflib and the model hold every image's pixels at once: a few bytes may ask for gigabytes.
    GifLayout layout = WalkGif(input);
    uint64_t imagePixels = 0;
    for (const GifImage& image : layout.images) imagePixels += (uint64_t)image.width * image.height;
    DecodedGif gif;
    if (layout.ok && imagePixels <= IMAGE_PIXELS_MODELLED) gif = ReadWithGiflib(input);
    if (gif.ok && ReadWithWalker(input).ok && ModelDescribes(layout, gif)) {
        HGLOBAL stream = MakeMemoryBlock(input);
        FUZZ_CHECK(stream != nullptr);
        Composition composition = StartComposition(gif, input);
        int frames = (int)gif.frames.size();
        if (frames > FRAMES_COMPARED) frames = FRAMES_COMPARED;
        const uint64_t screenPixels = (uint64_t)gif.screenWidth * gif.screenHeight;
        for (int frame = 0; frame < frames; frame++) {
            // A canvas past the block ceiling is refused, and the model would build it in full
            // (a 65535 x 65535 screen is 4 GiB of rows): stop before the first such frame.
            const DecodedFrame& image = gif.frames[frame];
            const int disposal = image.disposal >= 0 ? image.disposal : composition.disposal;
            if (disposal == 1 && screenPixels > FUZZ_BLOCK_CEILING) break;
            ExpectedFrame want = ExpectNextFrame(&composition, image);
            HGLOBAL dib = _QVGifFileLoad(nullptr, stream, frame, FUZZ_PROGRESS_CONTEXT, 0, 0, 0);
            // Null where the block ceiling refuses the canvas, its colours or the image; every
            // later frame then goes the same way.
            if (!dib) break;
            DibPixels got;
            FUZZ_CHECK(ReadPackedDib(dib, &got));
            FUZZ_CHECK(GlobalFree(dib) == nullptr);
            FUZZ_CHECK(got.width == want.width && got.height == want.height);
            FUZZ_CHECK(got.bitCount == want.bitCount);
            FUZZ_CHECK(got.colours == want.palette);
            FUZZ_CHECK(got.rowsFromTop == want.rows);
        }
        GlobalFree(stream);
    }
    EndFuzzInput();
    return 0;
}
