// The Wuffs peer's decode loop over the vendored release (bench/wuffs/), whose GIF decoder alone
// is compiled in here: image configuration, then each frame's configuration and pixels.
#define WUFFS_IMPLEMENTATION
#define WUFFS_CONFIG__MODULES
#define WUFFS_CONFIG__MODULE__BASE
#define WUFFS_CONFIG__MODULE__GIF
#define WUFFS_CONFIG__MODULE__LZW
#include "wuffs-v0.4.c"

#include <stdlib.h>

#include "wuffs_peer.h"

// Wuffs keeps the indexed formats' palette in the first bytes of the pixel block.
#define PALETTE_BYTES WUFFS_BASE__PIXEL_FORMAT__INDEXED__PALETTE_BYTE_LENGTH

// The cast makes the product size_t: where that has 64 bits, 70000 by 70000 gives 4,900,000,000
// and does not wrap at 32 bits.
size_t WuffsFrameBlockBytes(uint32_t screenWidth, uint32_t screenHeight) {
    return PALETTE_BYTES + (size_t)screenWidth * screenHeight;
}

// Where each frame goes: a fresh zeroed block, or the one block the caller keeps.
typedef struct FrameTarget {
    uint8_t* reused;  // null for a fresh block per frame
    WuffsFrameSink sink;
    void* context;
} FrameTarget;

// One frame into its block: 1 when it decoded and the sink (if any) took it.
static int DecodeFrame(wuffs_gif__decoder* decoder, wuffs_base__io_buffer* source,
                       wuffs_base__pixel_config* pixels, wuffs_base__slice_u8 workbuf,
                       const wuffs_base__frame_config* frameConfig, int index,
                       const FrameTarget* target) {
    uint32_t width = wuffs_base__pixel_config__width(pixels);
    uint32_t height = wuffs_base__pixel_config__height(pixels);
    size_t bytes = WuffsFrameBlockBytes(width, height);
    // The zeroed block gives index 0 to screen pixels outside the frame's rectangle. A reused
    // block is not cleared here, so there they keep what it held before.
    uint8_t* block = target->reused ? target->reused : (uint8_t*)calloc(1, bytes);
    if (!block) return 0;
    wuffs_base__pixel_buffer buffer;
    // A Wuffs status whose repr is null means success, hence the negations here and below.
    int ok = !wuffs_base__pixel_buffer__set_from_slice(&buffer, pixels,
                                                       wuffs_base__make_slice_u8(block, bytes))
                  .repr;
    // Each step runs only if the one before succeeded, and failures fall through to the free below
    // instead of returning early.
    ok = ok && !wuffs_gif__decoder__decode_frame(decoder, &buffer, source,
                                                 WUFFS_BASE__PIXEL_BLEND__SRC, workbuf, NULL)
                    .repr;
    if (ok && target->sink) {
        wuffs_base__rect_ie_u32 bounds = wuffs_base__frame_config__bounds(frameConfig);
        // The frame points into the block, past the palette, so a sink that wants the pixels later
        // must copy them before it returns.
        WuffsFrame frame = {index,
                            block + PALETTE_BYTES,
                            width,
                            height,
                            bounds.min_incl_x,
                            bounds.min_incl_y,
                            bounds.max_excl_x,
                            bounds.max_excl_y};
        ok = target->sink(target->context, &frame);
    }
    if (!target->reused) free(block);
    return ok;
}

// Every frame after the image configuration: their count, or -1.
static int DecodeFrames(wuffs_gif__decoder* decoder, wuffs_base__io_buffer* source,
                        wuffs_base__pixel_config* pixels, wuffs_base__slice_u8 workbuf,
                        const FrameTarget* target) {
    for (int index = 0;; index++) {
        wuffs_base__frame_config frameConfig = {0};
        wuffs_base__status status =
            wuffs_gif__decoder__decode_frame_config(decoder, &frameConfig, source);
        // The end of the data is itself a non-null status, so it must be tested before the general
        // error check. The index is then the count: after frames 0, 1 and 2 it is 3.
        if (status.repr == wuffs_base__note__end_of_data) return index;
        if (status.repr ||
            !DecodeFrame(decoder, source, pixels, workbuf, &frameConfig, index, target)) {
            return -1;
        }
    }
}

static int DecodeStream(const uint8_t* bytes, size_t size, const FrameTarget* target) {
    wuffs_gif__decoder* decoder = (wuffs_gif__decoder*)malloc(sizeof__wuffs_gif__decoder());
    if (!decoder) return -1;
    // Stays -1 unless DecodeFrames runs, so a failure in any step of the setup reports an error.
    int frames = -1;
    // The last argument marks the buffer as closed: the whole stream is present, and a decode that
    // runs short is a failure, not a wait for more input.
    wuffs_base__io_buffer source = wuffs_base__ptr_u8__reader((uint8_t*)bytes, size, true);
    wuffs_base__image_config image = {0};
    // The decoder comes from malloc with arbitrary contents, so it must be initialized before any
    // other call. The flag spares clearing its large internal buffers, which would add to each
    // timed decode.
    if (!wuffs_gif__decoder__initialize(decoder, sizeof__wuffs_gif__decoder(), WUFFS_VERSION,
                                        WUFFS_INITIALIZE__LEAVE_INTERNAL_BUFFERS_UNINITIALIZED)
             .repr &&
        !wuffs_gif__decoder__decode_image_config(decoder, &image, &source).repr) {
        // Replaces the pixel format but keeps the size the stream gave, so that pixels come out as
        // one-byte indices, matching the layout WuffsFrameBlockBytes measures.
        wuffs_base__pixel_config__set(&image.pixcfg, WUFFS_BASE__PIXEL_FORMAT__INDEXED__BGRA_BINARY,
                                      WUFFS_BASE__PIXEL_SUBSAMPLING__NONE,
                                      wuffs_base__pixel_config__width(&image.pixcfg),
                                      wuffs_base__pixel_config__height(&image.pixcfg));
        // The length is asked for after the image configuration has been decoded. Zero is valid
        // and goes on with a null buffer; a null buffer for any other length is a failed
        // allocation, and no frame is decoded.
        size_t workBytes = (size_t)wuffs_gif__decoder__workbuf_len(decoder).max_incl;
        uint8_t* work = workBytes ? (uint8_t*)malloc(workBytes) : NULL;
        if (!workBytes || work) {
            frames = DecodeFrames(decoder, &source, &image.pixcfg,
                                  wuffs_base__make_slice_u8(work, workBytes), target);
        }
        free(work);
    }
    free(decoder);
    return frames;
}

int DecodeGifWithWuffs(const uint8_t* bytes, size_t size, WuffsFrameSink sink, void* context) {
    FrameTarget target = {NULL, sink, context};
    return DecodeStream(bytes, size, &target);
}

// The block must hold WuffsFrameBlockBytes for this stream's own screen size, as its length is not
// passed and cannot be checked. It stays the caller's and is not freed here.
int DecodeGifWithWuffsInto(const uint8_t* bytes, size_t size, uint8_t* block) {
    FrameTarget target = {block, NULL, NULL};
    return DecodeStream(bytes, size, &target);
}
