// Wuffs' GIF decoder as a benchmark peer: every frame of a stream decoded to 8-bit palette
// indices, each into a fresh zeroed block of the logical screen's size, as the plug-in must
// allocate its DIB, or into one block the caller keeps. Plain C, because the Wuffs release is C.
#pragma once
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// What one decoded frame looks like: the screen's indices, row after row, and where on the
// screen the frame's own rectangle lies.
typedef struct WuffsFrame {
    int index;
    const uint8_t* screen;
    uint32_t screenWidth, screenHeight;
    uint32_t left, top, right, bottom;  // the frame's rectangle, right and bottom exclusive
} WuffsFrame;

// The bytes of the block each frame is decoded into: Wuffs' palette, then the screen's indices.
size_t WuffsFrameBlockBytes(uint32_t screenWidth, uint32_t screenHeight);

// Called for each frame before its block is freed; returns 0 to stop the decode.
typedef int (*WuffsFrameSink)(void* context, const WuffsFrame* frame);

// Decodes the whole stream; sink may be null (the timed call). Returns the number of frames
// decoded, or -1 when Wuffs reports an error or the sink stops it.
int DecodeGifWithWuffs(const uint8_t* bytes, size_t size, WuffsFrameSink sink, void* context);

// The same decode with every frame into block, WuffsFrameBlockBytes of the screen, which the
// caller allocates once and keeps: the way a caller that reuses one buffer decodes.
int DecodeGifWithWuffsInto(const uint8_t* bytes, size_t size, uint8_t* block);

#ifdef __cplusplus
}
#endif
