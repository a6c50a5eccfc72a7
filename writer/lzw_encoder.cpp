// The LZW encoder of the GIF writer: the string table (an open-addressed hash of packed keys),
// the code packer and the sub-block writer, and the buffers that hold them for one writer call.
#include "lzw_encoder.h"

#include <string.h>

#include "pixel_walker.h"
#include "write_or_fail.h"

namespace {
// The largest code plus one: once nextCode reaches it, the next miss starts a new table.
const int32_t CODE_LIMIT = 4096;
// Bytes of a full data sub-block.
const uint32_t SUB_BLOCK_BYTES = 254;
// Slot of a key: pixel shifted by 8 - 4, where 4 doublings take HASH_SLOTS past 65536.
const int HASH_SHIFT = 4;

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

// The code packer's part of the state, copied into a local for the length of a row: the stores
// into the data buffer may alias anything, and would otherwise send every field back to memory
// for every code.
struct Coder {
    uint64_t bitBuffer;
    int32_t bitCount;
    uint8_t* out;  // the byte after the whole bytes made so far
    int32_t codeSize;
    int32_t maxCode;
    int32_t nextCode;
    int32_t clearPending;
    int32_t initCodeSize;
    int32_t clearCode;
};

Coder LoadCoder(const EncoderState* state) {
    Coder coder;
    coder.bitBuffer = state->bitBuffer;
    coder.bitCount = state->bitCount;
    coder.out = state->data + state->dataCount;
    coder.codeSize = state->codeSize;
    coder.maxCode = state->maxCode;
    coder.nextCode = state->nextCode;
    coder.clearPending = state->clearPending;
    coder.initCodeSize = state->initCodeSize;
    coder.clearCode = state->clearCode;
    return coder;
}

void StoreCoder(const Coder& coder, EncoderState* state) {
    state->bitBuffer = coder.bitBuffer;
    state->bitCount = coder.bitCount;
    state->dataCount = (uint32_t)(coder.out - state->data);
    state->codeSize = coder.codeSize;
    state->maxCode = coder.maxCode;
    state->nextCode = coder.nextCode;
    state->clearPending = coder.clearPending;
}

// Appends one code, codeSize bits wide, then widens or resets the code width as the table
// demands. The 8 bytes of the bit buffer are stored at once: the whole bytes among them stay,
// the byte being filled is stored again with the next code.
inline void PutCode(int32_t code, Coder* coder) {
    coder->bitBuffer |= (uint64_t)code << coder->bitCount;
    coder->bitCount += coder->codeSize;
    memcpy(coder->out, &coder->bitBuffer, 8);
    coder->out += coder->bitCount >> 3;
    coder->bitBuffer >>= coder->bitCount & ~7;
    coder->bitCount &= 7;
    // The width changes after the code that was written with the old one.
    if (coder->clearPending) {
        coder->codeSize = coder->initCodeSize;
        coder->maxCode = (1 << coder->codeSize) - 1;
        coder->clearPending = 0;
    } else if (coder->nextCode > coder->maxCode) {
        coder->codeSize += 1;
        coder->maxCode = coder->codeSize == 12 ? CODE_LIMIT : (1 << coder->codeSize) - 1;
    }
}

// Empties every slot of the string table; codeTable is left as it is.
void ClearHashTable(int32_t* hashTable) { memset(hashTable, 0xFF, HASH_SLOTS * sizeof(int32_t)); }

// The table is full: the string that missed is not entered; a clear code starts a new table.
void StartNewTable(int32_t* hashTable, Coder* coder) {
    ClearHashTable(hashTable);
    coder->clearPending = 1;
    coder->nextCode = coder->clearCode + 2;
    PutCode(coder->clearCode, coder);
}

// Writes the full sub-blocks waiting in data, and with all the last, shorter one too, each as
// its count byte and its bytes; what is left moves to the front.
void WriteSubBlocks(EncoderState* state, int all) {
    uint32_t done = 0;
    while (state->dataCount - done >= SUB_BLOCK_BYTES || (all && state->dataCount > done)) {
        uint32_t left = state->dataCount - done;
        uint8_t count = (uint8_t)(left < SUB_BLOCK_BYTES ? left : SUB_BLOCK_BYTES);
        WriteOrFail(state->output, &count, 1);
        WriteOrFail(state->output, state->data + done, count);
        done += count;
    }
    state->dataCount -= done;
    memmove(state->data, state->data + done, state->dataCount);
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
        TakeBuffer(DATA_BYTES, &state->dataBlock, &state->data) &&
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
    ReleaseBuffer(&state->dataBlock, &state->data);
    ReleaseBuffer(&state->rowPixelsBlock, &state->rowPixels);
}

int CompressImageData(int interlaced, int32_t progressTotal, EncoderState* state,
                      uint64_t progressContext) {
    state->codeSize = state->initCodeSize;
    state->interlacePass = 0;
    state->rowsDone = 0;
    state->maxCode = (1 << state->codeSize) - 1;
    state->clearCode = 1 << (state->initCodeSize - 1);
    state->clearPending = 0;
    state->dataCount = 0;
    state->endCode = state->clearCode + 1;
    state->nextCode = state->clearCode + 2;

    int32_t* hashTable = state->hashTable;
    uint16_t* codeTable = state->codeTable;
    ClearHashTable(hashTable);
    Coder coder = LoadCoder(state);
    PutCode(state->clearCode, &coder);
    // An image without pixels is the clear code and the end code: there is no row to read.
    if (state->remainingPixels > 0) {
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
                PutCode(prefixCode, &coder);
                prefixCode = pixel;
                if (coder.nextCode < CODE_LIMIT) {
                    codeTable[slot] = (uint16_t)coder.nextCode++;
                    hashTable[slot] = key;
                } else {
                    StartNewTable(hashTable, &coder);
                }
            }
            StoreCoder(coder, state);
            WriteSubBlocks(state, 0);
            coder = LoadCoder(state);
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
        PutCode(prefixCode, &coder);
    }
    PutCode(state->endCode, &coder);
    // The last byte, its high bits 0, and the last sub-block.
    coder.out += coder.bitCount > 0;
    coder.bitBuffer = 0;
    coder.bitCount = 0;
    StoreCoder(coder, state);
    WriteSubBlocks(state, 1);
    return 1;
}
