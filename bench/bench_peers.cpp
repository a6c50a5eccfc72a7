// The calls the benchmark times, one per peer and direction, and the preparation of an input:
// the plug-in's DIBs of every frame, turned into the indices and palette giflib encodes from.
#include "bench_peers.h"

#include <cgif.h>
#include <gif_lib.h>
#include <string.h>

#include <fstream>
#include <iterator>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_GIF
#include <stb_image.h>

#include "gifplugin.h"
#include "wuffs_peer.h"

const uint64_t BENCH_PROGRESS_CONTEXT = 0x42454e43;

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

// Fills the frame's size, depth, indices and palette from its packed DIB.
int ReadDibFrame(BenchFrame* frame, std::string* problem) {
    frame->dibBytes = (uint32_t)GlobalSize(frame->dib);
    const uint8_t* block = (const uint8_t*)GlobalLock(frame->dib);
    if (!block || frame->dibBytes < sizeof(BITMAPINFOHEADER)) {
        if (block) GlobalUnlock(frame->dib);
        *problem = "the plug-in's DIB cannot be read";
        return 0;
    }
    BITMAPINFOHEADER header;
    memcpy(&header, block, sizeof header);
    int bits = header.biBitCount;
    int entries = header.biClrUsed ? (int)header.biClrUsed : 1 << bits;
    frame->dibBits = bits;
    frame->width = header.biWidth;
    frame->height = header.biHeight;
    size_t stride = ((size_t)frame->width * bits + 31) / 32 * 4;
    const uint8_t* colours = block + sizeof header;
    const uint8_t* pixels = colours + 4 * entries;
    if (pixels + stride * frame->height > block + frame->dibBytes) {
        GlobalUnlock(frame->dib);
        *problem = "the plug-in's DIB is shorter than its header says";
        return 0;
    }

    frame->paletteBits = 1;
    while ((1 << frame->paletteBits) < entries) frame->paletteBits++;
    frame->palette.assign(3 * ((size_t)1 << frame->paletteBits), 0);
    for (int i = 0; i < entries; i++) {
        frame->palette[3 * i] = colours[4 * i + 2];
        frame->palette[3 * i + 1] = colours[4 * i + 1];
        frame->palette[3 * i + 2] = colours[4 * i];
    }

    // DIB rows run bottom-up; pixels narrower than a byte are packed from the high bits down.
    frame->indices.resize((size_t)frame->width * frame->height);
    int perByte = 8 / bits;
    int mask = (1 << bits) - 1;
    for (int y = 0; y < frame->height; y++) {
        const uint8_t* row = pixels + stride * (frame->height - 1 - y);
        uint8_t* out = &frame->indices[(size_t)y * frame->width];
        for (int x = 0; x < frame->width; x++) {
            int shift = 8 - bits * (x % perByte + 1);
            out[x] = (uint8_t)((row[x / perByte] >> shift) & mask);
        }
    }
    GlobalUnlock(frame->dib);
    return 1;
}

// Whether a decoder's row of stored indices is the plug-in's row. A transparent pixel is left out:
// the plug-in shows there what the frame is composed onto.
int SameAsPluginRow(const uint8_t* decoded, const uint8_t* plugin, size_t count, int transparent) {
    if (memcmp(decoded, plugin, count) == 0) return 1;
    for (size_t i = 0; i < count; i++) {
        if (decoded[i] != plugin[i] && decoded[i] != transparent) return 0;
    }
    return 1;
}

// One frame written by giflib as a stream of its own: screen, one image, rows in stored order.
int EncodeFrameWithGiflib(const BenchFrame* frame, const std::vector<int>& rowOrder,
                          std::vector<uint8_t>* out) {
    int error = 0;
    GifFileType* gif = EGifOpen(out, WriteToMemory, &error);
    if (!gif) return 0;
    EGifSetGifVersion(gif, true);
    ColorMapObject* map = GifMakeMapObject(1 << frame->paletteBits,
                                           (const GifColorType*)frame->palette.data());
    int ok = map && EGifPutScreenDesc(gif, frame->width, frame->height, frame->paletteBits, 0,
                                      map) == GIF_OK &&
             EGifPutImageDesc(gif, 0, 0, frame->width, frame->height, frame->interlaced != 0,
                              nullptr) == GIF_OK;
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

// Whether giflib decodes the stream as one image with exactly the frame's indices.
int ReadsBackAs(const uint8_t* bytes, size_t size, const BenchFrame* frame) {
    MemoryReader reader;
    GifFileType* gif = SlurpWithGiflib(bytes, size, &reader);
    if (!gif) return 0;
    const SavedImage& image = gif->SavedImages[0];
    int same = gif->ImageCount == 1 && image.ImageDesc.Width == frame->width &&
               image.ImageDesc.Height == frame->height &&
               memcmp(image.RasterBits, frame->indices.data(), frame->indices.size()) == 0;
    int error = 0;
    DGifCloseFile(gif, &error);
    return same;
}

// Compares each frame Wuffs decodes with the plug-in's indices of the same frame.
int MatchesPluginFrame(void* context, const WuffsFrame* decoded) {
    const BenchInput* input = (const BenchInput*)context;
    if (decoded->index >= (int)input->frames.size()) return 0;
    const BenchFrame& frame = input->frames[decoded->index];
    if (decoded->right - decoded->left != (uint32_t)frame.width ||
        decoded->bottom - decoded->top != (uint32_t)frame.height) {
        return 0;
    }
    for (int y = 0; y < frame.height; y++) {
        const uint8_t* row =
            decoded->screen + (size_t)(decoded->top + y) * decoded->screenWidth + decoded->left;
        if (!SameAsPluginRow(row, &frame.indices[(size_t)y * frame.width], frame.width,
                             frame.transparentIndex)) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

int PrepareBenchInput(const std::string& name, const std::string& path, BenchInput* input,
                      std::string* problem) {
    input->name = name;
    input->streamBlock = nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *problem = "cannot read " + path;
        return 0;
    }
    input->stream.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    input->streamBlock = GlobalAlloc(GHND, input->stream.size());
    void* block = input->streamBlock ? GlobalLock(input->streamBlock) : nullptr;
    if (!block) {
        *problem = "no global block for the stream";
        return 0;
    }
    memcpy(block, input->stream.data(), input->stream.size());
    GlobalUnlock(input->streamBlock);

    MemoryReader reader;
    GifFileType* gif = SlurpWithGiflib(input->stream.data(), input->stream.size(), &reader);
    if (!gif) {
        *problem = "giflib cannot read it";
        return 0;
    }
    int ok = 1;
    input->pixels = 0;
    for (int i = 0; ok && i < gif->ImageCount; i++) {
        const SavedImage& image = gif->SavedImages[i];
        BenchFrame frame = {};
        frame.interlaced = image.ImageDesc.Interlace;
        GraphicsControlBlock control = {};
        control.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, i, &control);
        frame.transparentIndex = control.TransparentColor;
        frame.dib = _QVGifFileLoad(nullptr, input->streamBlock, i, BENCH_PROGRESS_CONTEXT, 0, 0, 0);
        if (!frame.dib) {
            *problem = "the plug-in cannot load frame " + std::to_string(i);
            ok = 0;
            break;
        }
        input->frames.push_back(frame);
        BenchFrame* kept = &input->frames.back();
        ok = ReadDibFrame(kept, problem);
        // The benchmark times what both decode: a frame that stands alone, the same indices.
        size_t count = (size_t)image.ImageDesc.Width * image.ImageDesc.Height;
        if (ok && (kept->width != image.ImageDesc.Width || kept->height != image.ImageDesc.Height ||
                   !SameAsPluginRow(image.RasterBits, kept->indices.data(), count,
                                    kept->transparentIndex))) {
            *problem = "the plug-in and giflib decode frame " + std::to_string(i) + " differently";
            ok = 0;
        }
        input->pixels += count;
    }
    int error = 0;
    DGifCloseFile(gif, &error);
    return ok;
}

void ReleaseBenchInput(BenchInput* input) {
    for (BenchFrame& frame : input->frames) GlobalFree(frame.dib);
    input->frames.clear();
    if (input->streamBlock) GlobalFree(input->streamBlock);
    input->streamBlock = nullptr;
    input->stream.clear();
}

int CheckEncoders(const BenchInput* input, std::string* problem) {
    const BenchFrame& frame = input->frames[0];
    HGLOBAL out = nullptr;
    int saved = _QVGifFileSave(nullptr, frame.dib, &out, frame.interlaced, 0, 0, 0, 0, 0, 0, "",
                               BENCH_PROGRESS_CONTEXT, 0, 0, 0);
    const uint8_t* bytes = saved && out ? (const uint8_t*)GlobalLock(out) : nullptr;
    int pluginOk = bytes && ReadsBackAs(bytes, GlobalSize(out), &frame);
    if (bytes) GlobalUnlock(out);
    if (out) GlobalFree(out);
    std::vector<uint8_t> written;
    int giflibOk = EncodeFrameWithGiflib(&frame, StoredRowOrder(frame.height, frame.interlaced),
                                         &written) &&
                   ReadsBackAs(written.data(), written.size(), &frame);
    written.clear();
    int cgifOk = EncodeFrameWithCgif(&frame, &written) &&
                 ReadsBackAs(written.data(), written.size(), &frame);
    if (!pluginOk) *problem = "giflib does not read the plug-in's save of frame 0 as that frame";
    else if (!giflibOk) *problem = "giflib's own encoding of frame 0 does not read back as that frame";
    else if (!cgifOk) *problem = "cgif's encoding of frame 0 does not read back as that frame";
    return pluginOk && giflibOk && cgifOk;
}

int DecodeWithPlugin(const BenchInput* input) {
    // Every call reads the stream from its start: that is how a host asks for frame i.
    for (size_t i = 0; i < input->frames.size(); i++) {
        HGLOBAL dib = _QVGifFileLoad(nullptr, input->streamBlock, (int32_t)i, BENCH_PROGRESS_CONTEXT,
                                     0, 0, 0);
        if (!dib) return 0;
        GlobalFree(dib);
    }
    return 1;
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

int CheckWuffs(const BenchInput* input, std::string* problem) {
    int frames = DecodeGifWithWuffs(input->stream.data(), input->stream.size(), MatchesPluginFrame,
                                    (void*)input);
    if (frames == (int)input->frames.size()) return 1;
    *problem = frames < 0 ? "Wuffs decodes a frame differently from the plug-in, or fails"
                          : "Wuffs finds " + std::to_string(frames) + " frames";
    return 0;
}

int DecodeWithWuffs(const BenchInput* input) {
    return DecodeGifWithWuffs(input->stream.data(), input->stream.size(), nullptr, nullptr) ==
           (int)input->frames.size();
}

int EncodeWithPlugin(const BenchInput* input) {
    for (const BenchFrame& frame : input->frames) {
        HGLOBAL out = nullptr;
        if (!_QVGifFileSave(nullptr, frame.dib, &out, frame.interlaced, 0, 0, 0, 0, 0, 0, "",
                            BENCH_PROGRESS_CONTEXT, 0, 0, 0)) {
            return 0;
        }
        GlobalFree(out);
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

int EncodeWithGiflib(const BenchInput* input) {
    for (const BenchFrame& frame : input->frames) {
        std::vector<int> rowOrder = StoredRowOrder(frame.height, frame.interlaced);
        std::vector<uint8_t> out;
        if (!EncodeFrameWithGiflib(&frame, rowOrder, &out)) return 0;
    }
    return 1;
}
