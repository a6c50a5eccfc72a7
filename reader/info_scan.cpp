// The information scan: one walk of a GIF stream without decoding, which counts the images, keeps
// the last comment and measures the one image the caller asks about, for the host's information
// record and for the progress total of the appending save.
#include "info_scan.h"

#include <string.h>

#include "descriptors.h"
#include "dib_layout.h"
#include "extensions.h"
#include "gif_format.h"
#include "gifplugin.h"
#include "host_api.h"
#include "source_buffer.h"

#define COMMENT_MAX_CHARS (GIF_INFO_COMMENT_SIZE - 1)

#define VERSION_GIF87A 6
#define VERSION_GIF89A 7

#define SATURATED_INT32 INT32_MAX
#define SATURATED_UINT16 UINT16_MAX

// The scan's own state beside the context's source buffer.
struct InfoScanState {
    uint8_t* record;      // the caller's information record, possibly unaligned
    int colorDepth;       // running maximum of table bits, 1 to 8
    int globalSizeField;  // bits 0 to 2 of the screen's packed byte, used with or without a table
    int64_t wantedIndex;  // the image whose measures go into the record, 0 and above
    int64_t imageCount;   // image descriptors met so far
    int64_t heightSum;    // sum of their heights, saturated at 2^31 - 1
};

// The record is little-endian whatever the machine, and its fields need not be aligned.
static void StoreRecord16(uint8_t* record, int offset, uint32_t value) {
    uint8_t bytes[2] = {(uint8_t)value, (uint8_t)(value >> 8)};
    memcpy(record + offset, bytes, sizeof bytes);
}

static void StoreRecord32(uint8_t* record, int offset, uint32_t value) {
    uint8_t bytes[4] = {(uint8_t)value, (uint8_t)(value >> 8), (uint8_t)(value >> 16),
                        (uint8_t)(value >> 24)};
    memcpy(record + offset, bytes, sizeof bytes);
}

// Passes over a colour table of 2^(sizeField + 1) entries. A table cut by the end of the stream
// ends the walk but not the scan: the scan tells what the stream holds up to the cut (the image
// whose table it is included), whereas the loader, which needs the colours to draw, gives no
// frame there. Such a table leaves the cursor at end + 1 rather than where it would end: every
// later test is "cursor > end" or "cursor >= end", which end + 1 answers the same way, and the
// cursor stays a pointer into the padded block instead of one far beyond it.
static void StepOverColourTable(ReaderContext* context, int sizeField) {
    size_t bytes = (size_t)3 << (sizeField + 1);
    if (context->cursor > context->end || (size_t)(context->end - context->cursor) < bytes) {
        context->cursor = context->end + 1;
    } else {
        context->cursor += bytes;
    }
}

// With cursor on a comment's label, copies the text of its sub-blocks over the record's comment
// from the first character on, and puts the cursor back: the extension is skipped afterwards like
// any other. A comment whose first sub-block is empty leaves the earlier text alone.
static void CaptureComment(ReaderContext* context, uint8_t* record) {
    const uint8_t* labelAt = context->cursor;
    int64_t consumedBefore = context->consumed;
    char* text = (char*)record + GIF_INFO_COMMENT_TEXT;
    int length = 0;
    if (context->cursor <= context->end) context->cursor++;
    uint8_t size;
    while (FetchByte(context, &size) && size != 0) {
        for (int i = 0; i < size; i++) {
            uint8_t character;
            if (!FetchByte(context, &character)) break;
            if (length < COMMENT_MAX_CHARS) {
                text[length++] = (char)character;
                text[length] = 0;
            }
        }
    }
    context->cursor = labelAt;
    context->consumed = consumedBefore;
}

// With cursor just behind a 0x2C introducer (at end at the latest), passes over the image: its
// descriptor, local table and data.
static void ScanImage(ReaderContext* context, InfoScanState* state) {
    ImageDescriptor image;
    ReadImageDescriptor(context, &image);
    uint32_t width = image.width;
    uint32_t height = image.height;
    if (image.hasTable) StepOverColourTable(context, image.tableSizeField);
    int tableBits = ImageTableBits(&image, state->globalSizeField);
    if (tableBits > state->colorDepth) state->colorDepth = tableBits;

    if (state->imageCount == state->wantedIndex) {
        int32_t rowBytes = (int32_t)DibStride(width, (uint32_t)state->colorDepth);
        int64_t imageBytes = (int64_t)height * rowBytes;
        if (imageBytes > SATURATED_INT32) imageBytes = SATURATED_INT32;
        StoreRecord16(state->record, GIF_INFO_COLOR_DEPTH, (uint32_t)state->colorDepth);
        StoreRecord32(state->record, GIF_INFO_WIDTH, width);
        StoreRecord32(state->record, GIF_INFO_HEIGHT, height);
        StoreRecord32(state->record, GIF_INFO_ROW_BYTES, (uint32_t)rowBytes);
        StoreRecord32(state->record, GIF_INFO_IMAGE_BYTES, (uint32_t)imageBytes);
        StoreRecord16(state->record, GIF_INFO_INTERLACE_FLAG, (uint32_t)image.interlaced);
    }
    state->imageCount++;
    state->heightSum += height;
    if (state->heightSum > SATURATED_INT32) state->heightSum = SATURATED_INT32;

    uint8_t minCodeSize;
    FetchByte(context, &minCodeSize);
    SkipSubBlocks(context);
}

// The walk from the signature to the trailer or the end. 0 when the stream is not a GIF.
static int WalkStream(ReaderContext* context, InfoScanState* state) {
    ScreenDescriptor screen;
    if (!ReadScreenDescriptor(context, &screen)) return 0;
    int version = screen.isGif89a ? VERSION_GIF89A : VERSION_GIF87A;
    StoreRecord16(state->record, GIF_INFO_VERSION, (uint32_t)version);
    // A stream without a comment reads as the empty one, never as whatever the caller's record
    // held there.
    state->record[GIF_INFO_COMMENT_TEXT] = 0;

    state->colorDepth = screen.colourBits;
    state->globalSizeField = screen.tableSizeField;
    if (screen.hasTable) StepOverColourTable(context, state->globalSizeField);

    FrameControl unused = {0, -1};
    while (context->cursor < context->end) {
        uint8_t introducer = *context->cursor++;
        if (introducer == INTRODUCER_TRAILER) break;
        if (introducer == INTRODUCER_EXTENSION) {
            // At end the label is the first padding zero, an unknown label.
            uint8_t label = *context->cursor;
            if (label == LABEL_COMMENT) CaptureComment(context, state->record);
            ParseExtension(label, context, &unused);
        } else if (introducer == INTRODUCER_IMAGE) {
            ScanImage(context, state);
        }
        // Any other byte belongs to no block and is stepped over alone.
    }
    uint32_t count =
        state->imageCount > SATURATED_UINT16 ? SATURATED_UINT16 : (uint32_t)state->imageCount;
    StoreRecord16(state->record, GIF_INFO_IMAGE_COUNT, count);
    return 1;
}

int32_t ScanGifInfo(const WCHAR* path, HGLOBAL memHandle, int32_t imageIndex, void* info) {
    SetErrorStatus(STATUS_FAILURE);
    if (!info) return 0;
    ReaderContext context = {};
    InfoScanState state = {};
    state.record = (uint8_t*)info;
    state.wantedIndex = imageIndex < 0 ? 0 : imageIndex;
    // Every read is bounded, by a test of end or by the padding rule of the source buffer, so no
    // input can make the walk fault; the guard is for
    // whatever else might throw: the call then holds nothing and fails.
    try {
        if (!LoadSourceBuffer(path, memHandle, &context)) return 0;
        if (!WalkStream(&context, &state)) {
            FreeWorkBuffers(&context);
            return 0;
        }
        SetErrorStatus(STATUS_SUCCESS);
        FreeWorkBuffers(&context);
        return (int32_t)state.heightSum;
    } catch (...) {
        FreeWorkBuffers(&context);
        SetErrorStatus(STATUS_FAILURE);
        return 0;
    }
}
