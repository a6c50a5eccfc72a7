// Builders for the decoding tests' hand-made input: an LSB-first LZW code packer, sub-block
// chains, and the blocks of a GIF stream (header, Graphic Control Extension, image), so that each
// test states its stream as codes and fields rather than as opaque bytes.
#include "reader_decode_builders.h"

#include <string.h>

// The widths a GIF decoder reads the given codes with: minCodeSize + 1 after a clear code (and
// at the start), one more as soon as the table fills the current width, at most 12. The first
// code after a clear adds no entry; the end code adds none either.
CodeList WithReadWidths(int minCodeSize, const std::vector<int>& codes) {
    const int clearCode = 1 << minCodeSize;
    int width = minCodeSize + 1;
    int nextCode = clearCode + 2;
    bool firstAfterClear = true;
    CodeList list;
    for (int code : codes) {
        list.push_back({code, width});
        if (code == clearCode) {
            width = minCodeSize + 1;
            nextCode = clearCode + 2;
            firstAfterClear = true;
        } else if (code == clearCode + 1) {
        } else if (firstAfterClear) {
            firstAfterClear = false;
        } else {
            if (nextCode < (1 << width)) nextCode++;
            if (nextCode >= (1 << width) && width < 12) width++;
        }
    }
    return list;
}

// The codes packed least significant bit first; the last byte's unused high bits are 0.
Bytes PackCodes(const CodeList& codes) {
    Bytes bytes;
    uint32_t pending = 0;
    int pendingBits = 0;
    for (const auto& entry : codes) {
        pending |= (uint32_t)entry.first << pendingBits;
        pendingBits += entry.second;
        while (pendingBits >= 8) {
            bytes.push_back((uint8_t)pending);
            pending >>= 8;
            pendingBits -= 8;
        }
    }
    if (pendingBits > 0) bytes.push_back((uint8_t)pending);
    return bytes;
}

// data as sub-blocks of at most blockSize bytes, followed by the zero terminator when terminate.
Bytes ChainSubBlocks(const Bytes& data, int blockSize, bool terminate) {
    Bytes chain;
    for (size_t at = 0; at < data.size(); at += (size_t)blockSize) {
        size_t n = data.size() - at < (size_t)blockSize ? data.size() - at : (size_t)blockSize;
        chain.push_back((uint8_t)n);
        chain.insert(chain.end(), data.begin() + (long)at, data.begin() + (long)(at + n));
    }
    if (terminate) chain.push_back(0);
    return chain;
}

// An image's whole data: the minimum code size byte and the terminated chain of the codes.
Bytes ImageData(int minCodeSize, const std::vector<int>& codes, int blockSize) {
    Bytes data{(uint8_t)minCodeSize};
    Bytes chain = ChainSubBlocks(PackCodes(WithReadWidths(minCodeSize, codes)), blockSize, true);
    data.insert(data.end(), chain.begin(), chain.end());
    return data;
}

static void AppendTable(Bytes* out, const std::vector<uint32_t>& colours) {
    for (uint32_t rgb : colours) {
        out->push_back((uint8_t)(rgb >> 16));
        out->push_back((uint8_t)(rgb >> 8));
        out->push_back((uint8_t)rgb);
    }
}

static void AppendLittle16(Bytes* out, int value) {
    out->push_back((uint8_t)value);
    out->push_back((uint8_t)(value >> 8));
}

// Signature, logical screen descriptor and, when globalColours is not empty, the global table
// (its size must be a power of two from 2 to 256). flags gives the colour resolution and, for a
// stream without a table, the size field; the presence bit and the size field of a given table
// are set here.
Bytes GifHeader(const char* signature, int width, int height, int flags,
                const std::vector<uint32_t>& globalColours) {
    Bytes out(signature, signature + 6);
    AppendLittle16(&out, width);
    AppendLittle16(&out, height);
    if (!globalColours.empty()) {
        int sizeField = 0;
        while ((2 << sizeField) < (int)globalColours.size()) sizeField++;
        flags = (flags & 0x78) | 0x80 | sizeField;
    }
    out.push_back((uint8_t)flags);
    out.push_back(0);  // background colour index
    out.push_back(0);  // pixel aspect ratio
    AppendTable(&out, globalColours);
    return out;
}

Bytes GraphicControl(int disposal, int transparentIndex) {
    int packed = disposal << 2 | (transparentIndex >= 0 ? 1 : 0);
    return Bytes{0x21,
                 0xF9,
                 0x04,
                 (uint8_t)packed,
                 0x0A,
                 0x00,
                 (uint8_t)(transparentIndex >= 0 ? transparentIndex : 0),
                 0x00};
}

// An image descriptor, its local table when localColours is not empty, and data as given.
Bytes ImageBlock(int left, int top, int width, int height, bool interlaced,
                 const std::vector<uint32_t>& localColours, const Bytes& data) {
    Bytes out{0x2C};
    AppendLittle16(&out, left);
    AppendLittle16(&out, top);
    AppendLittle16(&out, width);
    AppendLittle16(&out, height);
    int flags = interlaced ? 0x40 : 0;
    if (!localColours.empty()) {
        int sizeField = 0;
        while ((2 << sizeField) < (int)localColours.size()) sizeField++;
        flags |= 0x80 | sizeField;
    }
    out.push_back((uint8_t)flags);
    AppendTable(&out, localColours);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

static std::vector<std::string>* progressLines;

static void RecordProgress(const char* line) {
    if (progressLines && strncmp(line, "progress", 8) == 0) progressLines->push_back(line);
}

void RecordProgressInto(std::vector<std::string>* lines) {
    lines->clear();
    progressLines = lines;
    SetHostTraceHook(RecordProgress);
}
