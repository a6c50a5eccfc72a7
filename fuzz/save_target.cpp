// Fuzz target of the save entry: a DIB built from the input (fuzz_inputs.h), broken headers
// included, saved to memory plain, interlaced and with a transparent colour. A save must succeed
// exactly when the DIB is one the writer takes, and each stream it writes must load back to the
// same indices, with the DIB's table padded to the size the stream gives it.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "fuzz_inputs.h"
#include "fuzz_support.h"
#include "gifplugin.h"
#include "host_api.h"
#include "writer_support.h"

namespace {

// The rows are cut to this many pixels and DIB bytes, which keeps an input fast: the writer's
// limits lie in the header's fields, not in the size of the picture.
const uint64_t MAX_PIXELS = 1u << 14;
const uint64_t MAX_ROW_BYTES = 1u << 16;

struct SaveCase {
    int interlaced;
    int transparent;
};
const SaveCase SAVES[] = {{0, 0}, {1, 0}, {0, 1}};

struct SaveInput {
    Bytes dib;
    uint8_t red, green, blue;  // the colour asked to be transparent
};

struct FieldReader {
    const uint8_t* data;
    size_t size;
    size_t at;
};

uint8_t TakeByte(FieldReader* in) { return in->at < in->size ? in->data[in->at++] : 0; }

uint16_t TakeWord(FieldReader* in) {
    uint16_t low = TakeByte(in);
    return (uint16_t)(low | TakeByte(in) << 8);
}

void PatchHeader(Bytes* dib, size_t offset, uint32_t value) {
    memcpy(dib->data() + offset, &value, sizeof value);
}

SaveInput ReadSaveInput(const uint8_t* data, size_t size) {
    SaveInput input = {};
    FieldReader in = {data, size, 0};
    uint8_t shape = TakeByte(&in);
    if (shape & SAVE_RAW) {
        input.dib.assign(data + in.at, data + size);
        return input;
    }
    uint16_t width = TakeWord(&in);
    uint16_t height = TakeWord(&in);
    uint16_t colourCount = TakeWord(&in) & 0x1FF;
    uint8_t odd = TakeByte(&in);
    uint8_t transparentEntry = TakeByte(&in);
    uint8_t padding = TakeByte(&in);

    static const int DEPTHS[] = {1, 4, 8};
    DibPicture picture;
    picture.bitCount = (shape & SAVE_DEPTH_MASK) == 3 ? odd : DEPTHS[shape & SAVE_DEPTH_MASK];
    picture.width = width;
    uint64_t stride = ((uint64_t)width * picture.bitCount + 31) / 32 * 4;
    uint64_t rows = height;
    if (width > 0) rows = std::min<uint64_t>(rows, MAX_PIXELS / width);
    if (stride > 0) rows = std::min<uint64_t>(rows, MAX_ROW_BYTES / stride);
    picture.height = (int)rows;
    picture.topDown = (shape & SAVE_TOP_DOWN) != 0;
    picture.padding = padding;
    uint32_t headerSize =
        (shape & SAVE_ODD_HEADER) ? SAVE_HEADER_SIZES[odd % SAVE_HEADER_SIZE_COUNT] : 40;
    // The builder writes a whole header; a shorter one is claimed afterwards.
    picture.headerSize = std::max<uint32_t>(headerSize, 40);
    for (int i = 0; i < colourCount; i++) {
        uint32_t red = TakeByte(&in), green = TakeByte(&in), blue = TakeByte(&in);
        picture.colours.push_back(red << 16 | green << 8 | blue);
    }
    const uint8_t* pixels = data + in.at;
    size_t pixelCount = size - in.at;
    picture.rowsFromTop.assign(picture.height, std::vector<uint8_t>(picture.width, 0));
    for (int y = 0; pixelCount && y < picture.height; y++) {
        for (int x = 0; x < picture.width; x++) {
            picture.rowsFromTop[y][x] = pixels[((size_t)y * picture.width + x) % pixelCount];
        }
    }
    input.dib = MakeDibBytes(picture);

    if (shape & SAVE_FULL_TABLE) PatchHeader(&input.dib, offsetof(BITMAPINFOHEADER, biClrUsed), 0);
    if (headerSize < 40) PatchHeader(&input.dib, offsetof(BITMAPINFOHEADER, biSize), headerSize);
    if (shape & SAVE_COMPRESSED) {
        PatchHeader(&input.dib, offsetof(BITMAPINFOHEADER, biCompression), odd ? odd : 1);
    }
    if (shape & SAVE_ODD_BLOCK) {
        int64_t newSize = (int64_t)input.dib.size() + (int8_t)odd;
        input.dib.resize(newSize > 0 ? (size_t)newSize : 0, 0);
    }
    if (transparentEntry < picture.colours.size()) {
        uint32_t rgb = picture.colours[transparentEntry];
        input.red = (uint8_t)(rgb >> 16);
        input.green = (uint8_t)(rgb >> 8);
        input.blue = (uint8_t)rgb;
    } else {
        input.red = transparentEntry;
        input.green = (uint8_t)~transparentEntry;
        input.blue = 0x5A;
    }
    return input;
}

// The image kind the host files the DIB under: its bit count, zeros past the block's end.
int ImageKindOf(const Bytes& dib) {
    size_t at = offsetof(BITMAPINFOHEADER, biBitCount);
    unsigned low = dib.size() > at ? dib[at] : 0;
    unsigned high = dib.size() > at + 1 ? dib[at + 1] : 0;
    return (int16_t)(low | high << 8);
}

// The DIBs a GIF writer can take whole: a header of at least 40 bytes, uncompressed, 1, 4 or 8
// bits, sizes a GIF can state, at most 256 colours, and a block that holds table and rows.
int IsWritableDib(const Bytes& dib) {
    if (dib.size() < sizeof(BITMAPINFOHEADER)) return 0;
    BITMAPINFOHEADER header;
    memcpy(&header, dib.data(), sizeof header);
    int bits = header.biBitCount;
    int64_t rows = llabs((int64_t)header.biHeight);
    if (header.biSize < 40 || header.biCompression != 0 || (bits != 1 && bits != 4 && bits != 8) ||
        header.biWidth < 0 || header.biWidth > 65535 || rows > 65535) {
        return 0;
    }
    uint64_t colours = header.biClrUsed ? header.biClrUsed : 1u << bits;
    if (colours > 256) return 0;
    uint64_t stride = ((uint64_t)header.biWidth * bits + 31) / 32 * 4;
    return dib.size() >= header.biSize + 4 * colours + stride * (uint64_t)rows;
}

// A GIF colour table holds 2, 16 or 256 entries: the DIB's, then black.
size_t TableSizeFor(size_t colours) { return colours <= 2 ? 2 : colours <= 16 ? 16 : 256; }

// The depth a loaded image takes: its colour resolution (the DIB's bit count, as written) or its
// table's bits, whichever is larger, rounded up to a DIB depth.
int LoadedDepthFor(int bitCount, size_t tableSize) {
    int tableBits = tableSize == 2 ? 1 : tableSize == 16 ? 4 : 8;
    int bits = std::max(bitCount, tableBits);
    return bits == 1 ? 1 : bits <= 4 ? 4 : 8;
}

void CheckLoadsBack(HGLOBAL stream, const DibPixels& saved) {
    HGLOBAL loaded = _QVGifFileLoad(nullptr, stream, 0, FUZZ_PROGRESS_CONTEXT, 0, 0, 0);
    FUZZ_CHECK(loaded != nullptr);
    CheckLoadedDib(loaded);
    DibPixels back;
    FUZZ_CHECK(ReadPackedDib(loaded, &back));
    GlobalFree(loaded);
    FUZZ_CHECK(back.width == saved.width);
    FUZZ_CHECK(back.height == saved.height);
    FUZZ_CHECK(back.rowsFromTop == saved.rowsFromTop);
    std::vector<uint32_t> table = saved.colours;
    table.resize(TableSizeFor(saved.colours.size()), 0);
    FUZZ_CHECK(back.colours == table);
    FUZZ_CHECK(back.bitCount == LoadedDepthFor(saved.bitCount, table.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BeginFuzzInput();
    SaveInput input = ReadSaveInput(data, size);
    HGLOBAL dib = MakeMemoryBlock(input.dib);
    FUZZ_CHECK(dib != nullptr);
    int kind = ImageKindOf(input.dib);
    int writable = IsWritableDib(input.dib);
    DibPixels saved;
    if (writable) FUZZ_CHECK(ReadPackedDib(dib, &saved));
    for (const SaveCase& save : SAVES) {
        HGLOBAL stream = nullptr;
        int32_t result =
            _QVGifFileSave(nullptr, dib, &stream, save.interlaced, save.transparent, input.red,
                           input.green, input.blue, 0, 0, nullptr, FUZZ_PROGRESS_CONTEXT, 0, 0, 0);
        int status = GetLastHostStatus();
        if (kind >= 16) {
            FUZZ_CHECK(result == 0 && status == 4);
        } else {
            FUZZ_CHECK(result == writable);
            FUZZ_CHECK(status == (writable ? 0 : 6));
        }
        FUZZ_CHECK((stream != nullptr) == (result != 0));
        if (stream) {
            CheckLoadsBack(stream, saved);
            QVFreeMemory(stream);
        }
    }
    // The caller's DIB is only read.
    FUZZ_CHECK(ReadMemoryBlock(dib) == input.dib);
    GlobalFree(dib);
    EndFuzzInput();
    return 0;
}
