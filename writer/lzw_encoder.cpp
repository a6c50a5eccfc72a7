// The LZW encoder of the GIF writer: the string table (an open-addressed hash of packed keys),
// the code packer and the sub-block buffer, and the buffers that hold them for one writer call.
#include "lzw_encoder.h"

#include <string.h>

#include "pixel_walker.h"
#include "write_or_fail.h"

namespace {
// The largest code plus one: once nextCode reaches it, the next miss starts a new table.
const int32_t CODE_LIMIT = 4096;
// A data sub-block is written once this many bytes have gathered.
const int PACKET_LIMIT = 254;
// Slot of a key: pixel shifted by 8 - 4, where 4 doublings take HASH_SLOTS past 65536.
const int HASH_SHIFT = 4;
// Masks of the low n bits, n = 0 to 16.
const uint32_t BIT_MASK[17] = {0x0000, 0x0001, 0x0003, 0x0007, 0x000F, 0x001F,
                               0x003F, 0x007F, 0x00FF, 0x01FF, 0x03FF, 0x07FF,
                               0x0FFF, 0x1FFF, 0x3FFF, 0x7FFF, 0xFFFF};

// Takes one zero-filled movable block of bytes and locks it; 0 when either step fails, with
// nothing left allocated.
template <typename T>
int TakeBuffer(SIZE_T bytes, HGLOBAL* block, T** pointer) {
    *block = GlobalAlloc(GHND, bytes);
    if (!*block) return 0;
    *pointer = (T*)GlobalLock(*block);
    if (*pointer) return 1;
    GlobalFree(*block);
    *block = nullptr;
    return 0;
}

template <typename T>
void ReleaseBuffer(HGLOBAL* block, T** pointer) {
    if (!*block) return;
    GlobalUnlock(*block);
    GlobalFree(*block);
    *block = nullptr;
    *pointer = nullptr;
}

void AppendByte(EncoderState* state) {
    state->packet[state->packetCount++] = (uint8_t)state->bitBuffer;
    if (state->packetCount >= PACKET_LIMIT) FlushPacket(state);
    state->bitBuffer >>= 8;
    state->bitCount -= 8;
}

// The table is full: the string that missed is not entered; a clear code starts a new table.
void StartNewTable(EncoderState* state) {
    ClearHashTable(state);
    state->clearPending = 1;
    state->nextCode = state->clearCode + 2;
    OutputCode(state->clearCode, state);
}
}  // namespace

int AllocEncoderBuffers(HGLOBAL dib, EncoderState* state) {
    state->header = (BITMAPINFOHEADER*)GlobalLock(dib);
    if (!state->header) return 0;
    // A block too short for the header has no fields to read: refused like any bad header.
    uint16_t depth = GlobalSize(dib) >= sizeof(BITMAPINFOHEADER) ? state->header->biBitCount : 0;
    if ((depth == 1 || depth == 4 || depth == 8) &&
        TakeBuffer(HASH_SLOTS * sizeof(int32_t), &state->hashTableBlock, &state->hashTable) &&
        TakeBuffer(HASH_SLOTS * sizeof(uint16_t), &state->codeTableBlock, &state->codeTable) &&
        TakeBuffer(PACKET_BYTES, &state->packetBlock, &state->packet) &&
        (depth == 8 || TakeBuffer(ROW_PIXEL_BYTES, &state->rowPixelsBlock, &state->rowPixels))) {
        return 1;
    }
    FreeEncoderBuffers(dib, state);
    return 0;
}

void FreeEncoderBuffers(HGLOBAL dib, EncoderState* state) {
    if (state->header) {
        GlobalUnlock(dib);
        state->header = nullptr;
    }
    ReleaseBuffer(&state->hashTableBlock, &state->hashTable);
    ReleaseBuffer(&state->codeTableBlock, &state->codeTable);
    ReleaseBuffer(&state->packetBlock, &state->packet);
    ReleaseBuffer(&state->rowPixelsBlock, &state->rowPixels);
}

void ClearHashTable(EncoderState* state) {
    memset(state->hashTable, 0xFF, HASH_SLOTS * sizeof(int32_t));
}

void FlushPacket(EncoderState* state) {
    uint8_t count = state->packetCount;
    WriteOrFail(state->output, &count, 1);
    WriteOrFail(state->output, state->packet, count);
    state->packetCount = 0;
}

void OutputCode(int32_t code, EncoderState* state) {
    if (state->bitCount > 0) {
        state->bitBuffer = (state->bitBuffer & BIT_MASK[state->bitCount]) |
                           ((uint32_t)code << state->bitCount);
    } else {
        state->bitBuffer = (uint32_t)code;
    }
    state->bitCount += state->codeSize;
    while (state->bitCount >= 8) AppendByte(state);

    // The width changes after the code that was written with the old one.
    if (state->clearPending) {
        state->codeSize = state->initCodeSize;
        state->maxCode = (1 << state->codeSize) - 1;
        state->clearPending = 0;
    } else if (state->nextCode > state->maxCode) {
        state->codeSize += 1;
        state->maxCode = state->codeSize == 12 ? CODE_LIMIT : (1 << state->codeSize) - 1;
    }

    if (code == state->endCode) {
        while (state->bitCount > 0) AppendByte(state);
        if (state->packetCount > 0) FlushPacket(state);
    }
}

int CompressImageData(int interlaced, int32_t progressTotal, EncoderState* state,
                      uint64_t progressContext) {
    state->codeSize = state->initCodeSize;
    state->interlacePass = 0;
    state->rowsDone = 0;
    state->maxCode = (1 << state->codeSize) - 1;
    state->clearCode = 1 << (state->initCodeSize - 1);
    state->clearPending = 0;
    state->packetCount = 0;
    state->endCode = state->clearCode + 1;
    state->nextCode = state->clearCode + 2;

    ClearHashTable(state);
    OutputCode(state->clearCode, state);
    // An image without pixels is the clear code and the end code: there is no row to read.
    if (state->remainingPixels > 0) {
        int32_t* hashTable = state->hashTable;
        uint16_t* codeTable = state->codeTable;
        uint32_t width = state->width;
        const uint8_t* pixels = NextRow(interlaced, state);
        int32_t prefixCode = pixels[0];
        uint32_t x = 1;  // the first pixel is the first prefix
        for (;;) {
            for (; x < width; x++) {
                int32_t pixel = pixels[x];
                int32_t key = (pixel << 12) + prefixCode;
                int32_t slot = (pixel << HASH_SHIFT) ^ prefixCode;
                int32_t entry = hashTable[slot];
                if (entry >= 0 && entry != key) {
                    // Probe backwards with a fixed step; an empty slot, or one holding the key 0,
                    // ends the search as a miss.
                    int32_t step = slot == 0 ? 1 : HASH_SLOTS - slot;
                    do {
                        slot -= step;
                        if (slot < 0) slot += HASH_SLOTS;
                        entry = hashTable[slot];
                    } while (entry != key && entry > 0);
                }
                if (entry == key) {
                    prefixCode = codeTable[slot];
                    continue;
                }
                OutputCode(prefixCode, state);
                prefixCode = pixel;
                if (state->nextCode < CODE_LIMIT) {
                    codeTable[slot] = (uint16_t)state->nextCode++;
                    hashTable[slot] = key;
                } else {
                    StartNewTable(state);
                }
            }
            if (state->remainingPixels == 0) break;
            // One report per completed row but the last, before the next row's first pixel.
            state->progressCount += 1;
            if (!PercentProgress(state->progressCount, progressTotal, 0, 100, progressContext)) {
                SetErrorStatus(STATUS_CANCELLED);
                return 0;
            }
            pixels = NextRow(interlaced, state);
            x = 0;
        }
        OutputCode(prefixCode, state);
    }
    OutputCode(state->endCode, state);
    return 1;
}
