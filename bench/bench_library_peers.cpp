// The peers built where their libraries are (not in the Windows build, which has none of them):
// giflib decoding and encoding, stb_image decoding, cgif encoding; giflib's check of the plug-in's
// indices, and the check that what giflib and cgif write reads back as the frame.
#include <cgif.h>
#include <gif_lib.h>
#include <string.h>

#include <iterator>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_GIF
#include <stb_image.h>

#include "bench_peers.h"

namespace {

// giflib's source: the stream in memory, read from the front.
struct MemoryReader {
    const uint8_t* bytes;
    size_t size;
    size_t at;
};

int ReadFromMemory(GifFileType* gif, GifByteType* out, int count) {
    MemoryReader* reader = (MemoryReader*)gif->UserData;
    size_t left = reader->size - reader->at;
    size_t taken = (size_t)count < left ? (size_t)count : left;
    memcpy(out, reader->bytes + reader->at, taken);
    reader->at += taken;
    return (int)taken;
}

// giflib's output: a growing byte vector, as the host's memory stream grows its block.
int WriteToMemory(GifFileType* gif, const GifByteType* bytes, int count) {
    std::vector<uint8_t>* out = (std::vector<uint8_t>*)gif->UserData;
    out->insert(out->end(), bytes, bytes + count);
    return count;
}

// The whole stream decoded by giflib, or null; the caller closes it with DGifCloseFile.
GifFileType* SlurpWithGiflib(const uint8_t* bytes, size_t size, MemoryReader* reader) {
    *reader = MemoryReader{bytes, size, 0};
    int error = 0;
    GifFileType* gif = DGifOpen(reader, ReadFromMemory, &error);
    if (!gif) return nullptr;
    if (DGifSlurp(gif) != GIF_OK) {
        DGifCloseFile(gif, &error);
        return nullptr;
    }
    return gif;
}

// The rows of an image in the order an interlaced stream stores them: every 8th from 0, every
// 8th from 4, every 4th from 2, every 2nd from 1.
std::vector<int> StoredRowOrder(int height, int interlaced) {
    std::vector<int> order;
    if (!interlaced) {
        for (int y = 0; y < height; y++) order.push_back(y);
        return order;
    }
    const int starts[4] = {0, 4, 2, 1};
    const int steps[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; pass++) {
        for (int y = starts[pass]; y < height; y += steps[pass]) order.push_back(y);
    }
    return order;
}

// One frame written by giflib as a stream of its own: screen, one image, rows in stored order.
int EncodeFrameWithGiflib(const BenchFrame* frame, const std::vector<int>& rowOrder,
                          std::vector<uint8_t>* out) {
    int error = 0;
    GifFileType* gif = EGifOpen(out, WriteToMemory, &error);
    if (!gif) return 0;
    EGifSetGifVersion(gif, true);
    ColorMapObject* map =
        GifMakeMapObject(1 << frame->paletteBits, (const GifColorType*)frame->palette.data());
    int ok =
        map &&
        EGifPutScreenDesc(gif, frame->width, frame->height, frame->paletteBits, 0, map) == GIF_OK &&
        EGifPutImageDesc(gif, 0, 0, frame->width, frame->height, frame->interlaced != 0, nullptr) ==
            GIF_OK;
    for (size_t i = 0; ok && i < rowOrder.size(); i++) {
        GifPixelType* row = (GifPixelType*)&frame->indices[(size_t)rowOrder[i] * frame->width];
        ok = EGifPutLine(gif, row, frame->width) == GIF_OK;
    }
    if (map) GifFreeMapObject(map);
    return EGifCloseFile(gif, &error) == GIF_OK && ok;
}

// cgif's output: the same growing byte vector; 0 is success to cgif.
int WriteToMemoryForCgif(void* context, const uint8_t* bytes, const size_t count) {
    std::vector<uint8_t>* out = (std::vector<uint8_t>*)context;
    out->insert(out->end(), bytes, bytes + count);
    return 0;
}

// One frame written by cgif as a stream of its own: a still image with a global table, none of
// cgif's size optimisations, interlaced when the frame was.
int EncodeFrameWithCgif(const BenchFrame* frame, std::vector<uint8_t>* out) {
    CGIF_Config config = {};
    config.pGlobalPalette = (uint8_t*)frame->palette.data();
    config.width = (uint16_t)frame->width;
    config.height = (uint16_t)frame->height;
    config.numGlobalPaletteEntries = (uint16_t)(1 << frame->paletteBits);
    config.pWriteFn = WriteToMemoryForCgif;
    config.pContext = out;
    CGIF* gif = cgif_newgif(&config);
    if (!gif) return 0;
    CGIF_FrameConfig frameConfig = {};
    frameConfig.pImageData = (uint8_t*)frame->indices.data();
    if (frame->interlaced) frameConfig.attrFlags = CGIF_FRAME_ATTR_INTERLACED;
    int added = cgif_addframe(gif, &frameConfig) == CGIF_OK;
    return cgif_close(gif) == CGIF_OK && added;
}

int DecodeWithGiflib(const BenchInput* input) {
    MemoryReader reader;
    GifFileType* gif = SlurpWithGiflib(input->stream.data(), input->stream.size(), &reader);
    if (!gif) return 0;
    int error = 0;
    return DGifCloseFile(gif, &error) == GIF_OK;
}

int DecodeWithStb(const BenchInput* input) {
    int width = 0, height = 0, channels = 0;
    stbi_uc* pixels;
    if (input->frames.size() == 1) {
        pixels = stbi_load_from_memory(input->stream.data(), (int)input->stream.size(), &width,
                                       &height, &channels, 0);
    } else {
        int* delays = nullptr;
        int frames = 0;
        pixels = stbi_load_gif_from_memory(input->stream.data(), (int)input->stream.size(), &delays,
                                           &width, &height, &frames, &channels, 0);
        stbi_image_free(delays);
    }
    if (!pixels) return 0;
    stbi_image_free(pixels);
    return 1;
}

int EncodeWithGiflib(const BenchInput* input) {
    for (const BenchFrame& frame : input->frames) {
        std::vector<int> rowOrder = StoredRowOrder(frame.height, frame.interlaced);
        std::vector<uint8_t> out;
        if (!EncodeFrameWithGiflib(&frame, rowOrder, &out)) return 0;
    }
    return 1;
}

int EncodeWithCgif(const BenchInput* input) {
    for (const BenchFrame& frame : input->frames) {
        std::vector<uint8_t> out;
        if (!EncodeFrameWithCgif(&frame, &out)) return 0;
    }
    return 1;
}

const PeerKind LIBRARY_PEERS[] = {
    {"giflib", "giflib", DecodeWithGiflib, EncodeWithGiflib},
    {"stb_image", "stb", DecodeWithStb, nullptr},
    {"cgif", "cgif", nullptr, EncodeWithCgif},
};

}  // namespace

std::vector<PeerKind> LibraryPeers() {
    return std::vector<PeerKind>(std::begin(LIBRARY_PEERS), std::end(LIBRARY_PEERS));
}

int CheckLibraryDecoders(const BenchInput* input, std::string* problem) {
    MemoryReader reader;
    GifFileType* gif = SlurpWithGiflib(input->stream.data(), input->stream.size(), &reader);
    if (!gif) {
        *problem = "giflib cannot read it";
        return 0;
    }
    int ok = gif->ImageCount == (int)input->frames.size();
    if (!ok) *problem = "giflib finds " + std::to_string(gif->ImageCount) + " images";
    for (int i = 0; ok && i < gif->ImageCount; i++) {
        const GifImageDesc& image = gif->SavedImages[i].ImageDesc;
        const BenchFrame& frame = input->frames[i];
        ok = frame.width == image.Width && frame.height == image.Height &&
             SameAsPluginRow(gif->SavedImages[i].RasterBits, frame.indices.data(),
                             frame.indices.size(), frame.transparentIndex);
        if (!ok) {
            *problem = "the plug-in and giflib decode frame " + std::to_string(i) + " differently";
        }
    }
    int error = 0;
    DGifCloseFile(gif, &error);
    return ok;
}

int CheckLibraryEncoders(const BenchFrame* frame, std::string* problem) {
    std::vector<uint8_t> written;
    if (!EncodeFrameWithGiflib(frame, StoredRowOrder(frame->height, frame->interlaced), &written) ||
        !ReadsBackAs(written.data(), written.size(), frame)) {
        *problem = "giflib's encoding of frame 0 does not read back as that frame";
        return 0;
    }
    written.clear();
    if (!EncodeFrameWithCgif(frame, &written) ||
        !ReadsBackAs(written.data(), written.size(), frame)) {
        *problem = "cgif's encoding of frame 0 does not read back as that frame";
        return 0;
    }
    return 1;
}
