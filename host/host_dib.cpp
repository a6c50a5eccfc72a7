// The two DIB services of the stand-in host library: the image kind the host files a DIB under
// (its bit count) and the number of entries in a DIB's colour table.
#include <stddef.h>

#include "host_controls.h"
#include "host_internal.h"

namespace {

const int MAX_PALETTE_BITS = 8;

}  // namespace

HOST_API struct ImageKindRecord GetImageKind(HGLOBAL dib) {
    NoteHostCall(HOST_GET_IMAGE_KIND, nullptr);
    ImageKindRecord record = {0, {0, 0, 0}};
    if (!dib) return record;
    const uint8_t* bytes = (const uint8_t*)GlobalLock(dib);
    if (!bytes) return record;
    // A block too short for the header reads as zeros past its end, never beyond it.
    SIZE_T size = GlobalSize(dib);
    size_t at = offsetof(BITMAPINFOHEADER, biBitCount);
    unsigned low = size > at ? bytes[at] : 0;
    unsigned high = size > at + 1 ? bytes[at + 1] : 0;
    record.kind = (int16_t)(low | (high << 8));
    GlobalUnlock(dib);
    return record;
}

HOST_API int DibNumColors(const BITMAPINFOHEADER* header) {
    NoteHostCall(HOST_DIB_NUM_COLORS, nullptr);
    if (!header) return 0;
    if (header->biClrUsed)
        return header->biClrUsed > 0x7FFFFFFF ? 0x7FFFFFFF : (int)header->biClrUsed;
    if (header->biBitCount >= 1 && header->biBitCount <= MAX_PALETTE_BITS)
        return 1 << header->biBitCount;
    return 0;
}
