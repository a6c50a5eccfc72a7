// The stream writer: writes the blocks of a GIF89a stream around the image data, for a stream of
// its own or for one frame of an animation, and handles the write failure once, at the top.
#include "stream_writer.h"

#include "dib_layout.h"
#include "gif_format.h"
#include "lzw_encoder.h"
#include "write_or_fail.h"

namespace {
// What one call writes, from the DIB and the mode.
struct FrameLayout {
    const RGBQUAD* colours;  // the DIB's colour table
    int colourCount;         // its entries, 0 to 256
    int tableSize;           // entries of the GIF colour table: 2, 16 or 256
    uint8_t sizeBits;        // the 3-bit size field of that table: 0, 3 or 7
    int transparentIndex;    // entry marked transparent, -1 when none
};

int IsKnownMode(uint32_t mode) {
    return mode == WRITE_SINGLE || mode == WRITE_FIRST_FRAME || mode == WRITE_APPEND_FRAME ||
           mode == WRITE_APPEND_LAST;
}

int IsAppending(uint32_t mode) { return mode == WRITE_APPEND_FRAME || mode == WRITE_APPEND_LAST; }

void WriteByte(HDATAFILE output, uint8_t value) { WriteOrFail(output, &value, 1); }

void WriteWord(HDATAFILE output, uint16_t value) {
    uint8_t bytes[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
    WriteOrFail(output, bytes, 2);
}

void WriteColourTable(HDATAFILE output, const RGBQUAD* colours, int colourCount, int tableSize) {
    for (int i = 0; i < tableSize; i++) {
        int known = i < colourCount;
        WriteByte(output, known ? colours[i].rgbRed : 0);
        WriteByte(output, known ? colours[i].rgbGreen : 0);
        WriteByte(output, known ? colours[i].rgbBlue : 0);
    }
}

// Locks dib into state->header, checks it and sets the state's row geometry and the frame's
// colour table. 0 for a DIB that cannot be locked or a header the writer cannot trust (a block
// too short for it, a bit count not 1, 4 or 8, odd size or compression, a size no GIF can state,
// a colour count beyond 256, a block too small for its rows); nothing has been written then, and
// the DIB stays locked only if state->header holds it.
int LockDib(HGLOBAL dib, EncoderState* state, FrameLayout* layout) {
    state->header = (BITMAPINFOHEADER*)GlobalLock(dib);
    if (!state->header) return 0;
    const BITMAPINFOHEADER* header = state->header;
    uint64_t dibBytes = GlobalSize(dib);
    // A block too short for the header has no fields to read: refused like any bad header.
    if (dibBytes < sizeof(BITMAPINFOHEADER)) return 0;
    uint16_t depth = header->biBitCount;
    int64_t rows = header->biHeight < 0 ? -(int64_t)header->biHeight : header->biHeight;
    if ((depth != 1 && depth != 4 && depth != 8) || header->biSize < 40 ||
        header->biCompression != 0 || header->biWidth < 0 || header->biWidth > 65535 ||
        rows > 65535) {
        return 0;
    }
    int colourCount = DibNumColors(header);
    if (colourCount < 0 || colourCount > 256) return 0;
    int64_t stride = (int64_t)DibStride((uint64_t)header->biWidth, depth);
    uint64_t tableOffset = header->biSize;
    uint64_t bitsOffset = tableOffset + 4 * (uint64_t)colourCount;
    if (dibBytes < bitsOffset + (uint64_t)stride * (uint64_t)rows) return 0;

    const uint8_t* start = (const uint8_t*)header;
    const uint8_t* bits = start + bitsOffset;
    state->width = (uint16_t)header->biWidth;
    state->height = (uint16_t)rows;
    // Bottom-up rows keep the top row last in memory; top-down rows (negative height) first.
    if (header->biHeight > 0) {
        state->topRow = bits + (rows - 1) * stride;
        state->rowStep = -(ptrdiff_t)stride;
    } else {
        state->topRow = bits;
        state->rowStep = (ptrdiff_t)stride;
    }

    layout->colours = (const RGBQUAD*)(start + tableOffset);
    layout->colourCount = colourCount;
    if (colourCount <= 2) {
        layout->tableSize = 2;
        layout->sizeBits = 0;
    } else if (colourCount <= 16) {
        layout->tableSize = 16;
        layout->sizeBits = 3;
    } else {
        layout->tableSize = 256;
        layout->sizeBits = 7;
    }
    return 1;
}

// The first DIB entry of the colour; the padding entries of the written table never match.
int FindTransparentIndex(const FrameLayout* layout, uint16_t red, uint16_t green, uint16_t blue) {
    for (int i = 0; i < layout->colourCount; i++) {
        const RGBQUAD* colour = &layout->colours[i];
        if (colour->rgbRed == (uint8_t)red && colour->rgbGreen == (uint8_t)green &&
            colour->rgbBlue == (uint8_t)blue) {
            return i;
        }
    }
    return -1;
}

void WriteScreenDescriptor(HDATAFILE output, const EncoderState* state, const FrameLayout* layout,
                           uint32_t mode) {
    WriteOrFail(output, "GIF89a", SIGNATURE_BYTES);
    WriteWord(output, state->width);
    WriteWord(output, state->height);
    uint8_t globalTable = mode == WRITE_SINGLE ? TABLE_PRESENT : 0x00;
    uint8_t resolution = (uint8_t)((state->header->biBitCount - 1) << 4);
    WriteByte(output, (uint8_t)(globalTable | resolution | layout->sizeBits));
    WriteByte(output, 0);  // background colour index
    WriteByte(output, 0);  // pixel aspect ratio
}

void WriteLoopingExtension(HDATAFILE output) {
    WriteByte(output, INTRODUCER_EXTENSION);
    WriteByte(output, LABEL_APPLICATION);
    WriteByte(output, APPLICATION_ID_BYTES);
    WriteOrFail(output, "NETSCAPE2.0", APPLICATION_ID_BYTES);
    WriteByte(output, 0x03);  // the looping sub-block's size: its id, 1, and the 16-bit count
    WriteByte(output, 0x01);
    WriteWord(output, 0);  // loop count: repeat without end
    WriteByte(output, BLOCK_TERMINATOR);
}

void WriteGraphicControl(HDATAFILE output, const FrameLayout* layout, uint32_t mode,
                         uint32_t delay) {
    int animated = mode != WRITE_SINGLE;
    int transparent = layout->transparentIndex >= 0;
    WriteByte(output, INTRODUCER_EXTENSION);
    WriteByte(output, LABEL_GRAPHIC_CONTROL);
    WriteByte(output, GRAPHIC_CONTROL_BYTES);
    // Animation frames keep what was drawn before them.
    uint8_t disposal = animated ? DISPOSAL_KEEP << CONTROL_DISPOSAL_SHIFT : 0;
    WriteByte(output, (uint8_t)(disposal | (transparent ? CONTROL_TRANSPARENT : 0)));
    WriteWord(output, animated ? (uint16_t)delay : 0);
    WriteByte(output, transparent ? (uint8_t)layout->transparentIndex : 0);
    WriteByte(output, BLOCK_TERMINATOR);
}

void WriteImageDescriptor(HDATAFILE output, const EncoderState* state, const FrameLayout* layout,
                          int localTable, int interlaced) {
    WriteByte(output, INTRODUCER_IMAGE);
    WriteWord(output, 0);  // left
    WriteWord(output, 0);  // top
    WriteWord(output, state->width);
    WriteWord(output, state->height);
    uint8_t flags = (uint8_t)((localTable ? TABLE_PRESENT | layout->sizeBits : 0) |
                              (interlaced ? IMAGE_INTERLACED : 0));
    WriteByte(output, flags);
}

// The comment in sub-blocks of 255 bytes and one of the rest; nothing for an empty comment.
void WriteComment(HDATAFILE output, const char* comment) {
    int length = comment ? lstrlenA(comment) : 0;
    if (length <= 0) return;
    WriteByte(output, INTRODUCER_EXTENSION);
    WriteByte(output, LABEL_COMMENT);
    for (int done = 0; done < length;) {
        int count = length - done < SUB_BLOCK_MAX_BYTES ? length - done : SUB_BLOCK_MAX_BYTES;
        WriteByte(output, (uint8_t)count);
        WriteOrFail(output, comment + done, count);
        done += count;
    }
    WriteByte(output, BLOCK_TERMINATOR);
}

// The 16-bit field at offset. A read that yields fewer than 2 bytes fails the frame as a failed
// write does: a size taken for 0 would shrink the screen below the frames written before.
uint16_t ReadWordOrFail(HDATAFILE output, int32_t offset) {
    uint8_t bytes[2] = {0, 0};
    __llseekEx(output, offset, 0);
    if (__hreadEx(output, bytes, 2) < 2) throw GifWriteError{};
    return (uint16_t)(bytes[0] | bytes[1] << 8);
}

// Grows the logical screen of the stream to this frame's size; it never shrinks.
void GrowLogicalScreen(HDATAFILE output, const EncoderState* state) {
    uint16_t width = ReadWordOrFail(output, SIGNATURE_BYTES);
    uint16_t height = ReadWordOrFail(output, SIGNATURE_BYTES + 2);
    if (state->width > width) width = state->width;
    if (state->height > height) height = state->height;
    __llseekEx(output, SIGNATURE_BYTES, 0);
    WriteWord(output, width);
    WriteWord(output, height);
}

// Everything between opening and closing the output. 0 for a DIB the writer refuses or a cancel;
// a failed write, or a screen size that cannot be read back, throws GifWriteError.
int WriteFrame(HGLOBAL dib, const SaveOptions* options, EncoderState* state) {
    FrameLayout layout = {};
    if (!LockDib(dib, state, &layout) || !AllocEncoderBuffers(state)) return 0;
    HDATAFILE output = state->output;
    uint32_t mode = options->mode;
    int localTable = mode != WRITE_SINGLE;
    state->interlaced = options->interlaced;
    state->progressTotal = mode == WRITE_SINGLE ? state->height : options->progressTotal;
    state->progressContext = options->progressContext;

    if (!IsAppending(mode)) {
        WriteScreenDescriptor(output, state, &layout, mode);
        if (mode == WRITE_SINGLE) {
            WriteColourTable(output, layout.colours, layout.colourCount, layout.tableSize);
        } else {
            WriteLoopingExtension(output);
        }
    }
    layout.transparentIndex =
        options->transparent
            ? FindTransparentIndex(&layout, options->red, options->green, options->blue)
            : -1;
    WriteGraphicControl(output, &layout, mode, options->delay);
    WriteImageDescriptor(output, state, &layout, localTable, options->interlaced);
    if (localTable) {
        WriteColourTable(output, layout.colours, layout.colourCount, layout.tableSize);
    }

    uint8_t minCodeSize = state->header->biBitCount == 1 ? 2 : (uint8_t)state->header->biBitCount;
    WriteByte(output, minCodeSize);
    state->initCodeSize = minCodeSize + 1;
    state->remainingPixels = (int64_t)state->width * state->height;
    if (!CompressImageData(state)) return 0;
    WriteByte(output, BLOCK_TERMINATOR);

    if (mode == WRITE_SINGLE || mode == WRITE_APPEND_LAST) WriteComment(output, options->comment);
    WriteByte(output, INTRODUCER_TRAILER);
    if (IsAppending(mode)) GrowLogicalScreen(output, state);
    return 1;
}
}  // namespace

int WriteGifStream(const WCHAR* path, HGLOBAL dib, HGLOBAL* outHandle, const SaveOptions* options) {
    // A memory stream with nowhere to hand its block would be written, then dropped at the close.
    int toMemory = !path || path[0] == 0;
    uint32_t mode = options->mode;
    HDATAFILE output = nullptr;
    if (dib && IsKnownMode(mode) && !(toMemory && !outHandle)) {
        if (IsAppending(mode)) {
            output = DataFileOpenEx(path, outHandle ? *outHandle : nullptr);
            // Our blocks begin on the old trailer, which they replace.
            if (output) __llseekEx(output, -1, 2);
        } else {
            output = DataFileCreateOpenEx(path);
        }
    }
    if (!output) {
        // A memory stream being appended to is gone after every failure, as the failed close
        // below releases it, so that the caller never has to tell which failure it was.
        if (IsAppending(mode) && toMemory && outHandle && *outHandle) {
            QVFreeMemory(*outHandle);
            *outHandle = nullptr;
        }
        return 0;
    }
    EncoderState state = {};
    state.output = output;

    int result = 0;
    try {
        result = WriteFrame(dib, options, &state);
    } catch (const GifWriteError&) {
        result = 0;
    }
    FreeEncoderBuffers(&state);
    if (state.header) GlobalUnlock(dib);
    if (result) {
        DataFileCloseEx(output, outHandle);
    } else {
        // Nothing is handed back, and a half-written stream does not stay behind.
        DataFileCloseEx(output, nullptr);
        DataFileDeleteEx(path);
    }
    return result;
}
