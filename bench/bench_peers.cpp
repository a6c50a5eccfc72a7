// The plug-in's and Wuffs' calls that the benchmark times, in every build, and the preparation of
// an input: the plug-in's DIBs of every frame, turned into the indices and palette the encoders
// take, with Wuffs as the decoder that reads back what an encoder wrote.
#include "bench_peers.h"

#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include "gifplugin.h"
#include "wuffs_peer.h"

const uint64_t BENCH_PROGRESS_CONTEXT = 0x42454e43;

namespace {

// Writing one byte of each page is enough to make the system map it. Through a volatile pointer,
// or the compiler drops the writes to a block that is freed unread, and the block with them.
const size_t PAGE_BYTES = 4096;

void TouchPages(void* block, size_t size) {
    volatile uint8_t* bytes = (volatile uint8_t*)block;
    for (size_t i = 0; i < size; i += PAGE_BYTES) bytes[i] = 1;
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

// The transparent index that each image's graphic control extension gives, or -1, in stream
// order. A plain walk over the blocks: the benchmark's inputs are well-formed, and a walk that
// runs off the end stops there.
std::vector<int> ScanTransparentIndices(const std::vector<uint8_t>& stream) {
    std::vector<int> found;
    size_t size = stream.size();
    if (size < 13) return found;
    size_t at = 13;
    if (stream[10] & 0x80) at += (size_t)3 << ((stream[10] & 7) + 1);
    int pending = -1;
    while (at + 1 < size && (stream[at] == 0x21 || stream[at] == 0x2C)) {
        if (stream[at] == 0x21) {
            // 21 F9 04 flags delay delay index 00: bit 0 of the flags says the index is used.
            if (stream[at + 1] == 0xF9 && at + 6 < size) {
                pending = (stream[at + 3] & 1) ? stream[at + 6] : -1;
            }
            at += 2;
        } else {
            if (at + 10 >= size) break;
            uint8_t flags = stream[at + 9];
            at += 10;
            if (flags & 0x80) at += (size_t)3 << ((flags & 7) + 1);
            at++;  // the minimum code size
            found.push_back(pending);
            pending = -1;
        }
        while (at < size && stream[at]) at += (size_t)stream[at] + 1;
        at++;
    }
    return found;
}

// ReadsBackAs' look at each frame Wuffs decodes: one frame, the whole screen, the same indices.
int CheckReadBack(void* context, const WuffsFrame* decoded) {
    const BenchFrame* frame = (const BenchFrame*)context;
    if (decoded->index != 0 || decoded->screenWidth != (uint32_t)frame->width ||
        decoded->screenHeight != (uint32_t)frame->height || decoded->left || decoded->top ||
        decoded->right != (uint32_t)frame->width || decoded->bottom != (uint32_t)frame->height) {
        return 0;
    }
    return memcmp(decoded->screen, frame->indices.data(), frame->indices.size()) == 0;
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

int SameAsPluginRow(const uint8_t* decoded, const uint8_t* plugin, size_t count, int transparent) {
    if (memcmp(decoded, plugin, count) == 0) return 1;
    for (size_t i = 0; i < count; i++) {
        if (decoded[i] != plugin[i] && decoded[i] != transparent) return 0;
    }
    return 1;
}

int ReadsBackAs(const uint8_t* bytes, size_t size, const BenchFrame* frame) {
    return DecodeGifWithWuffs(bytes, size, CheckReadBack, (void*)frame) == 1;
}

int PrepareBenchInput(const std::string& name, const std::string& path, BenchInput* input,
                      std::string* problem) {
    input->name = name;
    input->streamBlock = nullptr;
    input->wuffsBlock = nullptr;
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

    std::vector<uint8_t> info(GIF_INFO_RECORD_SIZE);
    if (!_QVGifFileInfo(nullptr, input->streamBlock, 0, info.data())) {
        *problem = "the plug-in cannot measure it";
        return 0;
    }
    uint16_t images = 0;
    memcpy(&images, &info[GIF_INFO_IMAGE_COUNT], sizeof images);
    std::vector<int> transparent = ScanTransparentIndices(input->stream);
    input->pixels = 0;
    for (int i = 0; i < images; i++) {
        BenchFrame frame = {};
        uint16_t interlaced = 0;
        if (!_QVGifFileInfo(nullptr, input->streamBlock, i, info.data())) {
            *problem = "the plug-in cannot measure image " + std::to_string(i);
            return 0;
        }
        memcpy(&interlaced, &info[GIF_INFO_INTERLACE_FLAG], sizeof interlaced);
        frame.interlaced = interlaced;
        frame.transparentIndex = i < (int)transparent.size() ? transparent[i] : -1;
        frame.dib = _QVGifFileLoad(nullptr, input->streamBlock, i, BENCH_PROGRESS_CONTEXT, 0, 0, 0);
        if (!frame.dib) {
            *problem = "the plug-in cannot load frame " + std::to_string(i);
            return 0;
        }
        input->frames.push_back(frame);
        if (!ReadDibFrame(&input->frames.back(), problem)) return 0;
        input->pixels += input->frames.back().indices.size();
    }
    if (input->frames.empty()) {
        *problem = "the plug-in finds no image";
        return 0;
    }
    // Allocated and written once here, so that the reusing peer's calls find its pages mapped.
    const uint8_t* header = input->stream.data();
    size_t screenBytes =
        WuffsFrameBlockBytes(header[6] | header[7] << 8, header[8] | header[9] << 8);
    input->wuffsBlock = (uint8_t*)calloc(1, screenBytes);
    if (!input->wuffsBlock) {
        *problem = "no block for Wuffs to decode into";
        return 0;
    }
    TouchPages(input->wuffsBlock, screenBytes);
    // The benchmark times what the decoders agree on; giflib, where it is built, checks too.
    return CheckLibraryDecoders(input, problem);
}

void ReleaseBenchInput(BenchInput* input) {
    for (BenchFrame& frame : input->frames) GlobalFree(frame.dib);
    input->frames.clear();
    if (input->streamBlock) GlobalFree(input->streamBlock);
    input->streamBlock = nullptr;
    free(input->wuffsBlock);
    input->wuffsBlock = nullptr;
    input->stream.clear();
}

int CheckWuffs(const BenchInput* input, std::string* problem) {
    int frames = DecodeGifWithWuffs(input->stream.data(), input->stream.size(), MatchesPluginFrame,
                                    (void*)input);
    if (frames == (int)input->frames.size()) return 1;
    *problem = frames < 0 ? "Wuffs decodes a frame differently from the plug-in, or fails"
                          : "Wuffs finds " + std::to_string(frames) + " frames";
    return 0;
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
    if (!pluginOk) {
        *problem = "Wuffs does not read the plug-in's save of frame 0 as that frame";
        return 0;
    }
    return CheckLibraryEncoders(&frame, problem);
}

namespace {

int DecodeWithPlugin(const BenchInput* input) {
    // Every call reads the stream from its start: that is how a host asks for frame i.
    for (size_t i = 0; i < input->frames.size(); i++) {
        HGLOBAL dib = _QVGifFileLoad(nullptr, input->streamBlock, (int32_t)i,
                                     BENCH_PROGRESS_CONTEXT, 0, 0, 0);
        if (!dib) return 0;
        GlobalFree(dib);
    }
    return 1;
}

int DecodeWithWuffs(const BenchInput* input) {
    return DecodeGifWithWuffs(input->stream.data(), input->stream.size(), nullptr, nullptr) ==
           (int)input->frames.size();
}

int DecodeWithWuffsReusing(const BenchInput* input) {
    return DecodeGifWithWuffsInto(input->stream.data(), input->stream.size(), input->wuffsBlock) ==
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

}  // namespace

int TouchLoadBlocks(const BenchInput* input) {
    for (const BenchFrame& frame : input->frames) {
        // Both held at once, as a load holds them.
        const SIZE_T sizes[2] = {input->stream.size() + LOAD_SOURCE_PADDING, frame.dibBytes};
        HGLOBAL blocks[2] = {GlobalAlloc(GHND, sizes[0]), GlobalAlloc(GHND, sizes[1])};
        int ok = 1;
        for (int i = 0; i < 2; i++) {
            uint8_t* bytes = blocks[i] ? (uint8_t*)GlobalLock(blocks[i]) : nullptr;
            if (!bytes) {
                ok = 0;
                continue;
            }
            TouchPages(bytes, sizes[i]);
            GlobalUnlock(blocks[i]);
        }
        for (HGLOBAL block : blocks) {
            if (block) GlobalFree(block);
        }
        if (!ok) return 0;
    }
    return 1;
}

int TouchWuffsBlock(const BenchInput* input) {
    // Wuffs decodes each frame onto a block of the logical screen's size.
    const uint8_t* header = input->stream.data();
    size_t size = WuffsFrameBlockBytes(header[6] | header[7] << 8, header[8] | header[9] << 8);
    for (size_t frame = 0; frame < input->frames.size(); frame++) {
        uint8_t* bytes = (uint8_t*)calloc(1, size);
        if (!bytes) return 0;
        TouchPages(bytes, size);
        free(bytes);
    }
    return 1;
}

const PeerKind BUILT_IN_PEERS[BUILT_IN_PEER_COUNT] = {
    {"plug-in", "plugin", DecodeWithPlugin, EncodeWithPlugin},
    {"Wuffs", "wuffs", DecodeWithWuffs, nullptr},
    {"Wuffs, reused block", "wuffs-reused", DecodeWithWuffsReusing, nullptr},
};
