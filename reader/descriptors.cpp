// The reader's descriptors: the signature, the logical screen descriptor and the image descriptor
// drawn from the bytes in place, with the one little-endian 16-bit read the reader has.
#include "descriptors.h"

#include <string.h>

#include "gif_format.h"
#include "source_buffer.h"

static inline uint16_t ReadLittle16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }

int ReadScreenDescriptor(ReaderContext* context, ScreenDescriptor* screen) {
    // A stream shorter than the signature compares the padding zeros and fails.
    const uint8_t* start = context->cursor;
    if (memcmp(start, "GIF89a", SIGNATURE_BYTES) == 0) {
        screen->isGif89a = 1;
    } else if (memcmp(start, "GIF87a", SIGNATURE_BYTES) == 0) {
        screen->isGif89a = 0;
    } else {
        return 0;
    }
    const uint8_t* descriptor = start + SIGNATURE_BYTES;
    uint8_t packed = descriptor[4];
    screen->width = ReadLittle16(descriptor);
    screen->height = ReadLittle16(descriptor + 2);
    screen->colourBits = ((packed >> 4) & 7) + 1;
    screen->hasTable = (packed & TABLE_PRESENT) != 0;
    screen->tableSizeField = packed & TABLE_SIZE_FIELD;
    context->cursor = descriptor + SCREEN_DESCRIPTOR_BYTES;
    return 1;
}

void ReadImageDescriptor(ReaderContext* context, ImageDescriptor* image) {
    const uint8_t* descriptor = context->cursor;
    uint8_t packed = descriptor[8];
    image->left = ReadLittle16(descriptor);
    image->top = ReadLittle16(descriptor + 2);
    image->width = ReadLittle16(descriptor + 4);
    image->height = ReadLittle16(descriptor + 6);
    image->hasTable = (packed & TABLE_PRESENT) != 0;
    image->interlaced = (packed & IMAGE_INTERLACED) != 0;
    image->tableSizeField = packed & TABLE_SIZE_FIELD;
    context->cursor = descriptor + IMAGE_DESCRIPTOR_BYTES;
}
