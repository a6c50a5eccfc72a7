// The frame loader of the GIF reader: walks a whole GIF stream to the requested image and returns
// it as a packed DIB, either alone in a DIB of its own size or, for images that keep what was
// drawn before them, composed in stream order on a canvas the size of the logical screen.
#include "frame_loader.h"

#include <string.h>

#include "gif_format.h"
#include "lzw_decoder.h"
#include "source_buffer.h"

#define DIB_HEADER_BYTES 40

// A DIB being built or drawn; header is non-null while the block is locked.
struct DibBlock {
    HGLOBAL handle;
    BITMAPINFOHEADER* header;
    uint8_t* bits;   // first (bottom) pixel row
    int32_t stride;  // bytes per row, a multiple of 4
};

// Everything one load holds, so that every path out of it, a fault included, releases it all.
struct FrameLoad {
    ReaderContext reader;
    DibBlock canvas;       // logical-screen sized; built by the first composed image
    DibBlock image;        // the requested image alone
    FrameControl control;  // the latest Graphic Control Extension's values
    int32_t frameCounter;  // index of the next image descriptor, from 0
    int colourBits;        // 1 to 8: colour resolution, raised by the table of each image drawn
    uint16_t screenWidth;
    uint16_t screenHeight;
    int globalSizeField;  // 0 to 7, also when the stream has no global table
};

struct ImageDescriptor {
    uint16_t left;
    uint16_t top;
    uint16_t width;
    uint16_t height;
    uint8_t flags;
};

static inline uint16_t ReadLittle16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

// Reads a table of 2^(sizeField+1) RGB triples at cursor into palette as RGBQUADs. 0, reading
// nothing, when the table would run past the end of the stream: an image drawn with colours
// the stream does not hold would be a wrong picture, so the load gives no frame there, while
// the information scan passes over the cut table and counts what came before it.
static int ReadColourTable(ReaderContext* reader, RGBQUAD* palette, int sizeField) {
    int entries = 2 << sizeField;
    if (reader->end - reader->cursor < 3 * entries) return 0;
    const uint8_t* p = reader->cursor;
    for (int i = 0; i < entries; i++, p += 3) {
        palette[i].rgbRed = p[0];
        palette[i].rgbGreen = p[1];
        palette[i].rgbBlue = p[2];
        palette[i].rgbReserved = 0;
    }
    reader->cursor = p;
    return 1;
}

// A zero-pixel, locked packed DIB of width x height at depth bits with the given colour table.
static int BuildDib(ReaderContext* reader, DibBlock* dib, uint32_t width, uint32_t height,
                    int depth, const RGBQUAD* table, uint32_t entries) {
    // At most 65535 x 65535 at 8 bits: the block size stays below 2^32.
    uint32_t stride = (uint32_t)(((uint64_t)width * (uint32_t)depth + 31) / 32 * 4);
    uint64_t imageBytes = (uint64_t)height * stride;
    uint64_t tableBytes = (uint64_t)entries * sizeof(RGBQUAD);
    void* contents = nullptr;
    if (!AllocLockedBlock(reader, (SIZE_T)(DIB_HEADER_BYTES + tableBytes + imageBytes),
                          &dib->handle, &contents)) {
        return 0;
    }
    uint8_t* block = (uint8_t*)contents;
    BITMAPINFOHEADER* header = (BITMAPINFOHEADER*)contents;
    header->biSize = DIB_HEADER_BYTES;
    header->biWidth = (LONG)width;
    header->biHeight = (LONG)height;
    header->biPlanes = 1;
    header->biBitCount = (WORD)depth;
    header->biCompression = 0;
    header->biSizeImage = (DWORD)imageBytes;
    header->biXPelsPerMeter = 0;
    header->biYPelsPerMeter = 0;
    header->biClrUsed = entries == (1u << depth) ? 0 : entries;
    header->biClrImportant = 0;
    memcpy(block + DIB_HEADER_BYTES, table, (size_t)tableBytes);
    dib->header = header;
    dib->bits = block + DIB_HEADER_BYTES + tableBytes;
    dib->stride = (int32_t)stride;
    return 1;
}

static void ReleaseDib(DibBlock* dib) {
    FreeLockedBlock(&dib->handle);
    dib->header = nullptr;
}

static void ReleaseLoad(FrameLoad* load) {
    ReleaseDib(&load->image);
    ReleaseDib(&load->canvas);
    FreeWorkBuffers(&load->reader);
}

// Signature, logical screen descriptor and global colour table. The descriptor is read without a
// bounds test: the padding behind the stream reads as zeros.
static int ReadStreamHeader(FrameLoad* load) {
    ReaderContext* reader = &load->reader;
    if (memcmp(reader->cursor, "GIF87a", SIGNATURE_BYTES) != 0 &&
        memcmp(reader->cursor, "GIF89a", SIGNATURE_BYTES) != 0) {
        return 0;
    }
    const uint8_t* screen = reader->cursor + SIGNATURE_BYTES;
    load->screenWidth = ReadLittle16(screen);
    load->screenHeight = ReadLittle16(screen + 2);
    uint8_t flags = screen[4];
    reader->cursor = screen + SCREEN_DESCRIPTOR_BYTES;
    load->colourBits = ((flags >> 4) & 7) + 1;
    load->globalSizeField = flags & TABLE_SIZE_FIELD;
    if ((flags & TABLE_PRESENT) &&
        !ReadColourTable(reader, reader->globalPalette, load->globalSizeField)) {
        return 0;
    }
    return 1;
}

// Decodes the image whose data starts at cursor into a new image DIB (alone) or the canvas
// (composed), building whichever is needed. Returns the DIB drawn into, or null on failure.
static DibBlock* DrawImage(FrameLoad* load, const ImageDescriptor* image, int composed,
                           uint64_t progressContext) {
    ReaderContext* reader = &load->reader;
    int hasLocal = (image->flags & TABLE_PRESENT) != 0;
    int tableBits = (hasLocal ? image->flags & TABLE_SIZE_FIELD : load->globalSizeField) + 1;
    if (tableBits > load->colourBits) load->colourBits = tableBits;
    int depth = load->colourBits == 1 ? 1 : load->colourBits <= 4 ? 4 : 8;
    // Without a global table the image still gets the global table's entries, all zeros.
    const RGBQUAD* table = hasLocal ? reader->localPalette : reader->globalPalette;
    uint32_t entries = 1u << tableBits;
    DibBlock* target;
    if (composed) {
        target = &load->canvas;
        if (!target->handle && !BuildDib(reader, target, load->screenWidth, load->screenHeight,
                                         depth, table, entries)) {
            return nullptr;
        }
        reader->left = image->left;
        reader->top = image->top;
        reader->canvasHeight = load->screenHeight;
    } else {
        target = &load->image;
        if (!BuildDib(reader, target, image->width, image->height, depth, table, entries)) {
            return nullptr;
        }
        reader->left = 0;
        reader->top = 0;
        reader->canvasHeight = image->height;
    }
    reader->header = target->header;
    reader->bits = target->bits;
    reader->stride = target->stride;
    int interlaced = (image->flags & IMAGE_INTERLACED) ? 1 : 0;
    if (!DecodeImageData(image->width, interlaced, reader, progressContext,
                         load->control.transparentIndex, composed)) {
        return nullptr;
    }
    return target;
}

// The block walk from behind the colour table to the requested frame. Returns the DIB that holds
// it, or null when the stream fails or ends first.
static DibBlock* WalkToFrame(FrameLoad* load, int32_t frameIndex, uint64_t progressContext) {
    ReaderContext* reader = &load->reader;
    load->control.disposal = 0;
    load->control.transparentIndex = -1;
    load->frameCounter = 0;
    for (;;) {
        uint8_t introducer;
        if (reader->cursor >= reader->end || !FetchByte(reader, &introducer)) return nullptr;
        if (introducer == INTRODUCER_TRAILER) return nullptr;
        if (introducer == INTRODUCER_EXTENSION) {
            ParseExtension(*reader->cursor, reader, &load->control);
            continue;
        }
        // Anything else between blocks, such as the rest of a chain the decoder left unread
        // behind an end code, is passed over a byte at a time.
        if (introducer != INTRODUCER_IMAGE) continue;

        // Read without a bounds test, like the screen descriptor.
        const uint8_t* d = reader->cursor;
        ImageDescriptor image = {ReadLittle16(d), ReadLittle16(d + 2), ReadLittle16(d + 4),
                                 ReadLittle16(d + 6), d[8]};
        reader->cursor = d + IMAGE_DESCRIPTOR_BYTES;
        reader->imageHeight = image.height;
        if ((image.flags & TABLE_PRESENT) &&
            !ReadColourTable(reader, reader->localPalette, image.flags & TABLE_SIZE_FIELD)) {
            return nullptr;
        }
        int composed = load->control.disposal == DISPOSAL_KEEP;
        if (!composed && load->frameCounter != frameIndex) {
            uint8_t minCodeSize;
            FetchByte(reader, &minCodeSize);
            SkipSubBlocks(reader);
            load->frameCounter++;
            continue;
        }
        DibBlock* drawn = DrawImage(load, &image, composed, progressContext);
        if (!drawn) return nullptr;
        // An image that stands alone is only drawn when it is the one asked for.
        if (load->frameCounter == frameIndex) return drawn;
        load->frameCounter++;
    }
}

HGLOBAL LoadGifFrame(const WCHAR* path, HGLOBAL memHandle, int32_t frameIndex,
                     uint64_t progressContext, int* failure) {
    FrameLoad load;
    memset(&load, 0, sizeof load);
    if (failure) *failure = READER_FAILURE_NONE;
    // The fault guard: whatever is thrown from inside the load (a host callback, say) ends it
    // with null after everything it took has been released.
    try {
        if (!LoadSourceBuffer(path, memHandle, &load.reader)) {
            if (failure) *failure = load.reader.failure;
            return nullptr;
        }
        DibBlock* result = nullptr;
        if (AllocWorkBuffers(&load.reader) && ReadStreamHeader(&load)) {
            result = WalkToFrame(&load, frameIndex, progressContext);
        }
        HGLOBAL handle = nullptr;
        if (result) {
            // The result leaves the load unlocked; the rest is released.
            handle = result->handle;
            GlobalUnlock(handle);
            result->handle = nullptr;
            result->header = nullptr;
        }
        if (failure && !handle) *failure = load.reader.failure;
        ReleaseLoad(&load);
        return handle;
    } catch (...) {
        ReleaseLoad(&load);
        if (failure) *failure = READER_NO_RESOURCES;
        return nullptr;
    }
}
