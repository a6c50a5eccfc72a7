// The model of the loader's frames: see frame_model.h. Each step follows the rule it models in
// the plainest form, independent of the loader's own code.
#include "frame_model.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace {

ExpectedFrame BlankFrame(int width, int height, int bitCount,
                         const std::vector<uint32_t>& palette) {
    ExpectedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.bitCount = bitCount;
    frame.palette = palette;
    frame.rows.assign(height, std::vector<uint8_t>(width, 0));
    return frame;
}

int DepthFor(int colourBits) { return colourBits == 1 ? 1 : colourBits <= 4 ? 4 : 8; }

int BitsFor(size_t entries) {
    int bits = 0;
    while (((size_t)1 << bits) < entries) bits++;
    return bits;
}

// The table an image is drawn with: its local or the global one, or the zero entries of a global
// table the stream does not have.
std::vector<uint32_t> TableOf(const Composition& composition, const DecodedFrame& image) {
    if (!image.palette.empty()) return image.palette;
    return std::vector<uint32_t>((size_t)1 << composition.screenTableBits, 0);
}

// Draws image at left, top the way the rows are packed. 8 bits: each index at its column. 4 bits:
// from the even column at or before left, the low 4 bits of each index. 1 bit: from the multiple
// of 8 at or before left, the lowest bit, every pixel written and the rest of the last byte
// cleared. At 4 and 8 bits a pixel equal to transparentIndex (-1: none) leaves what is beneath.
// Nothing is drawn outside the frame.
void DrawImage(ExpectedFrame* frame, const DecodedFrame& image, int left, int top,
               int transparentIndex) {
    const int depth = frame->bitCount;
    const int start = left / (8 / depth) * (8 / depth);
    const uint8_t mask = (uint8_t)((1 << depth) - 1);
    const int written = depth == 1 ? (image.width + 7) / 8 * 8 : image.width;
    for (int r = 0; r < image.height && top + r < frame->height; r++) {
        std::vector<uint8_t>& row = frame->rows[top + r];
        for (int x = 0; x < written && start + x < frame->width; x++) {
            uint8_t value = x < image.width ? (uint8_t)(image.rows[r][x] & mask) : 0;
            if (depth != 1 && value == transparentIndex) continue;
            row[start + x] = value;
        }
    }
}

// DrawImage's placement on the canvas in each pixel's own colour: black for an index past its
// table, the rest of a 1-bit row's last byte in the first table's colour 0, nothing past the
// screen's width.
void DrawColours(Composition* composition, const DecodedFrame& image,
                 const std::vector<uint32_t>& table) {
    const int depth = composition->canvas.bitCount;
    const int start = image.left / (8 / depth) * (8 / depth);
    const int written = depth == 1 ? (image.width + 7) / 8 * 8 : image.width;
    const int transparent = depth == 1 ? -1 : composition->transparentIndex;
    for (int r = 0; r < image.height && image.top + r < composition->screenHeight; r++) {
        std::vector<uint32_t>& row = composition->colourRows[image.top + r];
        for (int x = 0; x < written && start + x < composition->screenWidth; x++) {
            if (x >= image.width) {
                row[start + x] = composition->tables[0][0];
                continue;
            }
            uint8_t index = image.rows[r][x];
            if (index == transparent) continue;
            row[start + x] = index < table.size() ? table[index] : 0;
        }
    }
}

// The canvas DIB of the colour canvas: the colours shown, in the order the tables first give
// them (black, given by no table, last; colour 0 of the first table when nothing shows), the
// first 256 listed and any other as the nearest listed
// one (least squared distance, lowest index on a tie); the depth the smallest of 1, 4 and 8 that
// is at least the canvas's and holds them.
ExpectedFrame ListColours(const Composition& composition) {
    std::unordered_set<uint32_t> shown;
    for (const auto& row : composition.colourRows) shown.insert(row.begin(), row.end());
    std::vector<uint32_t> listed;
    std::vector<uint32_t> order;
    for (const auto& table : composition.tables)
        order.insert(order.end(), table.begin(), table.end());
    order.push_back(0);
    for (uint32_t colour : order) {
        if (listed.size() == 256) break;
        if (shown.erase(colour)) listed.push_back(colour);
    }
    if (listed.empty()) listed.push_back(composition.tables[0][0]);
    int depth = listed.size() <= 2 ? 1 : listed.size() <= 16 ? 4 : 8;
    depth = std::max(depth, composition.canvas.bitCount);
    ExpectedFrame frame =
        BlankFrame(composition.screenWidth, composition.screenHeight, depth, listed);
    // The search is the same for every pixel of one colour: each colour is searched once.
    std::unordered_map<uint32_t, uint8_t> nearest;
    for (int y = 0; y < composition.screenHeight; y++) {
        for (int x = 0; x < composition.screenWidth; x++) {
            uint32_t colour = composition.colourRows[y][x];
            auto known = nearest.find(colour);
            if (known != nearest.end()) {
                frame.rows[y][x] = known->second;
                continue;
            }
            int best = 0;
            long bestDistance = -1;
            for (size_t i = 0; i < listed.size(); i++) {
                long dr = (long)(listed[i] >> 16) - (long)(colour >> 16);
                long dg = (long)(listed[i] >> 8 & 0xFF) - (long)(colour >> 8 & 0xFF);
                long db = (long)(listed[i] & 0xFF) - (long)(colour & 0xFF);
                long distance = dr * dr + dg * dg + db * db;
                if (bestDistance < 0 || distance < bestDistance) {
                    best = (int)i;
                    bestDistance = distance;
                }
            }
            frame.rows[y][x] = (uint8_t)best;
            nearest.emplace(colour, (uint8_t)best);
        }
    }
    return frame;
}

}  // namespace

Composition StartComposition(const DecodedGif& gif, const Bytes& stream) {
    Composition composition;
    composition.screenWidth = gif.screenWidth;
    composition.screenHeight = gif.screenHeight;
    uint8_t flags = stream.at(10);
    composition.colourBits = ((flags >> 4) & 7) + 1;
    composition.screenTableBits = (flags & 7) + 1;
    return composition;
}

ExpectedFrame ExpectNextFrame(Composition* composition, const DecodedFrame& image) {
    if (image.disposal >= 0) {  // the image has a graphic control of its own
        composition->disposal = image.disposal;
        composition->transparentIndex = image.transparentIndex;
    }
    std::vector<uint32_t> table = TableOf(*composition, image);
    int colourBits = std::max(composition->colourBits, BitsFor(table.size()));
    if (composition->disposal != 1) {
        ExpectedFrame alone = BlankFrame(image.width, image.height, DepthFor(colourBits), table);
        DrawImage(&alone, image, 0, 0, -1);
        return alone;
    }
    composition->colourBits = colourBits;
    if (!composition->haveCanvas) {
        composition->canvas = BlankFrame(composition->screenWidth, composition->screenHeight,
                                         DepthFor(colourBits), table);
        composition->colourRows.assign(composition->screenHeight,
                                       std::vector<uint32_t>(composition->screenWidth, table[0]));
        composition->haveCanvas = true;
    } else {
        const std::vector<uint32_t>& first = composition->tables[0];
        if (table.size() > first.size() || !std::equal(table.begin(), table.end(), first.begin()))
            composition->tablesDiffer = true;
    }
    composition->tables.push_back(table);
    DrawImage(&composition->canvas, image, image.left, image.top, composition->transparentIndex);
    DrawColours(composition, image, table);
    return composition->tablesDiffer ? ListColours(*composition) : composition->canvas;
}
