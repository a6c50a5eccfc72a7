// The GIF stream's wire constants: block introducers, extension labels and the fixed sizes of
// the blocks, shared by the reader's walks and the writer so that each byte is spelled once.
// Header only; it includes only <stdint.h>, so every layer may include it.
#pragma once
#include <stdint.h>

// Introducers: the first byte of every block between the header and the trailer.
#define INTRODUCER_EXTENSION 0x21
#define INTRODUCER_IMAGE 0x2C
#define INTRODUCER_TRAILER 0x3B

// Extension labels, the byte behind INTRODUCER_EXTENSION.
#define LABEL_PLAIN_TEXT 0x01
#define LABEL_GRAPHIC_CONTROL 0xF9
#define LABEL_COMMENT 0xFE
#define LABEL_APPLICATION 0xFF

// Fixed sizes: the "GIF87a"/"GIF89a" signature, the logical screen descriptor behind it, the
// image descriptor behind its introducer, the Graphic Control block and an application's
// identifier with its authentication code.
#define SIGNATURE_BYTES 6
#define SCREEN_DESCRIPTOR_BYTES 7
#define IMAGE_DESCRIPTOR_BYTES 9
#define GRAPHIC_CONTROL_BYTES 4
#define APPLICATION_ID_BYTES 11

// Data sub-blocks: a size byte of 1 to 255, then its bytes; a size of 0 ends the chain.
#define SUB_BLOCK_MAX_BYTES 255
#define BLOCK_TERMINATOR 0x00

// Flags of the screen and image descriptors' packed byte.
#define TABLE_PRESENT 0x80     // a colour table follows the descriptor
#define IMAGE_INTERLACED 0x40  // image descriptor only
#define TABLE_SIZE_FIELD 0x07  // the table holds 2^(field + 1) entries

// The Graphic Control block's packed byte: the disposal method in bits 2 to 4, and whether the
// block's index byte names a transparent colour.
#define CONTROL_DISPOSAL_SHIFT 2
#define CONTROL_TRANSPARENT 0x01
// The disposal method that keeps what was drawn before the image.
#define DISPOSAL_KEEP 1

// The four passes of an interlaced image, in the order its rows are stored: each takes every
// step-th row from firstRow on. The reader places rows and the writer fetches them by this table.
struct InterlacePass {
    uint8_t firstRow;
    uint8_t step;
};
#define INTERLACE_PASS_COUNT 4
static const InterlacePass INTERLACE_PASSES[INTERLACE_PASS_COUNT] = {
    {0, 8}, {4, 8}, {2, 4}, {1, 2}};
