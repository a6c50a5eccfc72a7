// The plain encoder the fast one must match: a copy of the writer's first encoder, kept slow and
// simple on purpose, over the picture's rows instead of DIB bytes. See writer_reference.h.
#include "writer_reference.h"

#include <vector>

namespace {

// Encodes a picture's pixels as GIF LZW data, one pixel and one byte at a time. The main loop
// extends a string while the hash table knows it, then hands its code to the packer, which gathers
// bits, low ones first, into bytes and bytes into counted sub-blocks. One state object carries the
// table, code width and unfinished bits throughout. The end code must come last, since it alone
// pushes out a partly filled byte or packet.
const int SLOTS = 5003;
const int CODE_LIMIT = 4096;
const int PACKET_LIMIT = 254;

struct Reference {
    // -1 marks a free slot; keys are never negative.
    std::vector<int32_t> keys = std::vector<int32_t>(SLOTS, -1);
    std::vector<uint16_t> codes = std::vector<uint16_t>(SLOTS, 0);
    int codeSize = 0, maxCode = 0, initCodeSize = 0, clearCode = 0, endCode = 0, nextCode = 0;
    int clearPending = 0;
    uint32_t bitBuffer = 0;
    int bitCount = 0;
    Bytes packet;
    ReferenceData* out = nullptr;
};

void Flush(Reference* r) {
    r->out->subBlocks.push_back((uint8_t)r->packet.size());
    r->out->subBlocks.insert(r->out->subBlocks.end(), r->packet.begin(), r->packet.end());
    r->out->calls += "__hwriteEx 1\n__hwriteEx " + std::to_string(r->packet.size()) + "\n";
    r->packet.clear();
}

void AppendByte(Reference* r) {
    r->packet.push_back((uint8_t)r->bitBuffer);
    if ((int)r->packet.size() >= PACKET_LIMIT) Flush(r);
    r->bitBuffer >>= 8;
    r->bitCount -= 8;
}

void Output(int code, Reference* r) {
    if (r->bitCount > 0) {
        r->bitBuffer = (r->bitBuffer & ((1u << r->bitCount) - 1)) | ((uint32_t)code << r->bitCount);
    } else {
        r->bitBuffer = (uint32_t)code;
    }
    r->bitCount += r->codeSize;
    while (r->bitCount >= 8) AppendByte(r);
    // The clear code itself has gone out at the old width; the starting width applies from the
    // code after it.
    if (r->clearPending) {
        r->codeSize = r->initCodeSize;
        r->maxCode = (1 << r->codeSize) - 1;
        r->clearPending = 0;
    } else if (r->nextCode > r->maxCode) {
        // From 3 bits, maxCode is 7: once nextCode is 8, the following code takes 4 bits.
        r->codeSize += 1;
        r->maxCode = r->codeSize == 12 ? CODE_LIMIT : (1 << r->codeSize) - 1;
    }
    if (code == r->endCode) {
        while (r->bitCount > 0) AppendByte(r);
        if (!r->packet.empty()) Flush(r);
    }
}

}  // namespace

ReferenceData ReferenceImageData(const DibPicture& picture, int interlaced, int32_t progressTotal,
                                 uint64_t progressContext) {
    ReferenceData data;
    Reference r;
    r.out = &data;
    // GIF allows no minimum code size below 2, so 1-bit images start with 3-bit codes.
    r.initCodeSize = (picture.bitCount == 1 ? 2 : picture.bitCount) + 1;
    r.codeSize = r.initCodeSize;
    r.maxCode = (1 << r.codeSize) - 1;
    r.clearCode = 1 << (r.initCodeSize - 1);
    r.endCode = r.clearCode + 1;
    r.nextCode = r.clearCode + 2;

    std::vector<int> order;
    if (interlaced) {
        order = InterlacedRows(picture.height);
    } else {
        for (int y = 0; y < picture.height; y++) order.push_back(y);
    }
    // The pixels in stream order; a row is complete after every width of them.
    std::vector<int> pixels;
    for (int y : order) {
        for (int x = 0; x < picture.width; x++) pixels.push_back(picture.rowsFromTop[y][x]);
    }

    Output(r.clearCode, &r);
    if (!pixels.empty()) {
        int prefix = pixels[0];
        size_t fetched = 1;
        size_t reportedRows = 0;
        int reports = 0;
        while (fetched < pixels.size()) {
            // Reached only while a pixel remains, so the last row goes unreported: 3 rows give 2
            // reports.
            size_t rowsDone = fetched / picture.width;
            if (rowsDone != reportedRows) {
                reportedRows = rowsDone;
                reports += 1;
                data.calls += "PercentProgress " + std::to_string(reports) + " " +
                              std::to_string(progressTotal) + " " +
                              std::to_string(progressContext) + "\n";
            }
            int pixel = pixels[fetched++];
            int32_t key = (pixel << 12) + prefix;
            // Both parts are below 4096, so the slot is within the table. Pixel 1 after code 16
            // gives 16 ^ 16, slot 0.
            int slot = (pixel << 4) ^ prefix;
            int32_t entry = r.keys[slot];
            if (entry >= 0 && entry != key) {
                // 5003 is prime, so repeated steps reach every slot; slot 461 leads to 922.
                int step = slot == 0 ? 1 : SLOTS - slot;
                // Key 0, pixel 0 after code 0, ends this search as a free slot does, so the new
                // string may overwrite it below.
                do {
                    slot -= step;
                    if (slot < 0) slot += SLOTS;
                    entry = r.keys[slot];
                } while (entry != key && entry > 0);
            }
            if (entry == key) {
                prefix = r.codes[slot];
                continue;
            }
            Output(prefix, &r);
            prefix = pixel;
            if (r.nextCode < CODE_LIMIT) {
                if (entry == 0) data.lostStrings += 1;
                r.codes[slot] = (uint16_t)r.nextCode++;
                r.keys[slot] = key;
            } else {
                // Code 4095 is taken: the missed string is not entered, and its last pixel starts
                // the first string of the emptied table.
                r.keys.assign(SLOTS, -1);
                r.clearPending = 1;
                r.nextCode = r.clearCode + 2;
                Output(r.clearCode, &r);
                data.clearCodes += 1;
            }
        }
        Output(prefix, &r);
    }
    Output(r.endCode, &r);
    return data;
}
