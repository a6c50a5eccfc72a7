// The reader's extensions: the Graphic Control Extension read into a record, and every other
// extension passed over, by the walks of the information scan and the frame loader alike.
#pragma once
#include <stdint.h>

#include "reader_context.h"

// What a Graphic Control Extension says about the images that follow it.
struct FrameControl {
    int disposal;          // 0 to 7
    int transparentIndex;  // 0 to 255, or -1 when the extension has no transparent colour
};

// With cursor on the label byte of an extension, moves cursor past the extension. A Graphic
// Control Extension overwrites both fields of frameControl; other labels leave it alone. An
// unknown label is passed over alone: the caller walks on from the byte behind it.
void ParseExtension(uint8_t label, ReaderContext* context, FrameControl* frameControl);
