// The reader's extensions: each label's body passed over by its own rule, the Graphic Control
// Extension's fields kept, under the same bounds as every other fetch of the walks.
#include "extensions.h"

#include "gif_format.h"
#include "source_buffer.h"

// Stands in for every Graphic Control field that lies beyond the end of the stream.
#define MISSING_FIELD 0xFF

static uint8_t FetchOr(ReaderContext* context, uint8_t missing) {
    uint8_t value;
    return FetchByte(context, &value) ? value : missing;
}

void ParseExtension(uint8_t label, ReaderContext* context, FrameControl* frameControl) {
    // The label's step is not a fetch: it is not counted. It is bounded all the same, so that a
    // caller standing beyond end leaves the cursor at end + 1 or before.
    if (context->cursor <= context->end) context->cursor++;
    switch (label) {
    case LABEL_GRAPHIC_CONTROL: {
        // The size byte is not believed: the block is always read as the 4 bytes it must be.
        SkipBytes(context, 1);
        uint8_t packed = FetchOr(context, MISSING_FIELD);
        FetchOr(context, MISSING_FIELD);  // the delay, low and high byte
        FetchOr(context, MISSING_FIELD);
        uint8_t index = FetchOr(context, MISSING_FIELD);
        frameControl->disposal = (packed >> CONTROL_DISPOSAL_SHIFT) & 7;
        frameControl->transparentIndex = (packed & CONTROL_TRANSPARENT) ? index : -1;
        SkipSubBlocks(context);
        break;
    }
    case LABEL_PLAIN_TEXT:
    case LABEL_APPLICATION: {
        // The first sub-block (the text grid, the application identifier) is passed over by its
        // size without a look at that size, so that a zero there does not end the extension.
        uint8_t size;
        if (FetchByte(context, &size)) SkipBytes(context, size);
        SkipSubBlocks(context);
        break;
    }
    case LABEL_COMMENT: SkipSubBlocks(context); break;
    default:
        // An unknown extension's body is left to the caller's block loop, byte by byte.
        break;
    }
}
