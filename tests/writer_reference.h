// The writer's image data as the first, plain encoder made it: one pixel at a time from the
// picture's rows, the 5003-slot string table with its probing, one byte at a time into 254-byte
// sub-blocks. The tests hold the fast encoder to it byte for byte and call for call.
#pragma once
#include <stdint.h>

#include <string>

#include "writer_support.h"

struct ReferenceData {
    Bytes subBlocks;  // the data sub-blocks, each count byte and its bytes, as written
    // What the encoder asks of the host, one line per call in the host call log's format:
    // "__hwriteEx COUNT" and "PercentProgress DONE TOTAL CONTEXT".
    std::string calls;
    int clearCodes = 0;  // clear codes written after the first
    // Strings lost from the table when a new string took the slot of the string "pixel 0 after
    // code 0": the one way the table's layout shows in the codes written.
    int lostStrings = 0;
};

// The data of picture's image (its rowsFromTop, in plain or interlaced order), with the progress
// reports that a save with progressTotal and progressContext makes.
ReferenceData ReferenceImageData(const DibPicture& picture, int interlaced, int32_t progressTotal,
                                 uint64_t progressContext);
