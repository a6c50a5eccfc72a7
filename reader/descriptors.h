// The reader's descriptors: the signature with the logical screen descriptor, and the image
// descriptor, each read into a record by one function, so that both walks of the stream take
// their fields from the same place.
#pragma once
#include <stdint.h>

#include "reader_context.h"

// What the signature and the logical screen descriptor say.
struct ScreenDescriptor {
    int isGif89a;    // 1 for "GIF89a", 0 for "GIF87a"
    uint16_t width;  // logical screen, in pixels
    uint16_t height;
    int colourBits;      // 1 to 8: the colour resolution field + 1
    int hasTable;        // 1: the global colour table follows the descriptor
    int tableSizeField;  // 0 to 7, read whether or not the table is present
};

// What an image descriptor says.
struct ImageDescriptor {
    uint16_t left;  // position on the logical screen
    uint16_t top;
    uint16_t width;
    uint16_t height;
    int hasTable;        // 1: a local colour table follows the descriptor
    int interlaced;      // 1: the rows are stored in the four interlace passes
    int tableSizeField;  // 0 to 7, read whether or not the table is present
};

// With cursor at the start of the stream: 0, leaving cursor, when the signature is neither
// "GIF87a" nor "GIF89a"; else fills screen and moves cursor behind the screen descriptor, onto the
// global table if there is one. The descriptor is read in place: once the signature has matched,
// the stream's padding covers it, and a cut descriptor reads zeros.
int ReadScreenDescriptor(ReaderContext* context, ScreenDescriptor* screen);

// With cursor just behind an image introducer (at end at the latest), fills image and moves
// cursor behind the descriptor. Read in place like the screen descriptor, without a test of end.
void ReadImageDescriptor(ReaderContext* context, ImageDescriptor* image);

// Bits of the colour table an image is drawn with: its local table's, else the global table's
// (whose size field counts even when the stream has no global table).
inline int ImageTableBits(const ImageDescriptor* image, int globalSizeField) {
    return (image->hasTable ? image->tableSizeField : globalSizeField) + 1;
}
