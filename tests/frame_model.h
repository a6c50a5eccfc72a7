// A model of the frames the loader returns, replayed image by image from an independent
// decoder's images: each image alone, or composed on the canvas in the first composed image's
// table or, where a later table does not start like it, in each image's own colours.
#pragma once
#include <stdint.h>

#include <vector>

#include "writer_support.h"

// What a frame's DIB must hold.
struct ExpectedFrame {
    int width = 0, height = 0, bitCount = 0;
    std::vector<uint32_t> palette;
    IndexRows rows;  // top row first
};

// The loader's state over a stream.
struct Composition {
    int screenWidth = 0, screenHeight = 0;
    int screenTableBits = 1;  // the screen's table size field + 1, with or without a global table
    int colourBits = 1;       // starts at the colour resolution; only composed images raise it
    int disposal = 0, transparentIndex = -1;  // of the last graphic control so far
    bool haveCanvas = false;
    ExpectedFrame canvas;
    // The same images drawn in their own colours (0xRRGGBB, top row first), the tables they came
    // with in stream order, and whether a later one does not start like the first.
    std::vector<std::vector<uint32_t>> colourRows;
    std::vector<std::vector<uint32_t>> tables;
    bool tablesDiffer = false;
};

// The state before the first image of stream, which gif is the decoding of.
Composition StartComposition(const DecodedGif& gif, const Bytes& stream);
// The frame the loader returns for the next image of the stream. giflib gives each image the first
// graphic control in front of it where the loader keeps the last: the model holds for streams
// whose images have at most one each.
ExpectedFrame ExpectNextFrame(Composition* composition, const DecodedFrame& image);
