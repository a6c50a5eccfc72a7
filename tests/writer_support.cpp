// Helpers of the GIF writer's tests; see writer_support.h.
#include "writer_support.h"

#include <string.h>

#include <utility>

#include "host_api.h"

// Turns a picture given as colour indices into a packed DIB, saves it through WriteGifStream and
// takes the resulting stream apart again, so that tests can compare indices with indices. WalkGif
// splits the stream into blocks, ReadLzwCodes cuts an image's joined sub-blocks into codes,
// DecodeLzwCodes turns those into pixels, and DecodeImage puts the rows back in display order.
// Extensions and images sit in separate lists and are matched up again by walking the letters of
// the layout's sequence. Progress reports collect in one shared list, which StartRecordingProgress
// empties.
Bytes MakeDibBytes(const DibPicture& picture) {
    // Rows are padded to whole 32-bit units: 5 pixels of 8 bits are 40 bits, which round up to 2
    // units, so 8 bytes.
    size_t stride = (((size_t)picture.width * picture.bitCount + 31) / 32) * 4;
    size_t tableOffset = picture.headerSize;
    size_t bitsOffset = tableOffset + 4 * picture.colours.size();
    Bytes bytes(bitsOffset + stride * picture.height, 0);
    BITMAPINFOHEADER header = {};
    header.biSize = picture.headerSize;
    header.biWidth = picture.width;
    header.biHeight = picture.topDown ? -picture.height : picture.height;
    header.biPlanes = 1;
    header.biBitCount = (WORD)picture.bitCount;
    header.biSizeImage = (DWORD)(stride * picture.height);
    header.biClrUsed = (DWORD)picture.colours.size();
    // This fills sizeof header bytes whatever headerSize says. A larger headerSize leaves zero
    // bytes between these fields and the colour table.
    memcpy(bytes.data(), &header, sizeof header);
    for (size_t i = 0; i < picture.colours.size(); i++) {
        // Table entries are stored blue, green, red, so 0x112233 becomes 33 22 11. The fourth byte
        // keeps the 0 the buffer was created with.
        bytes[tableOffset + 4 * i] = (uint8_t)picture.colours[i];
        bytes[tableOffset + 4 * i + 1] = (uint8_t)(picture.colours[i] >> 8);
        bytes[tableOffset + 4 * i + 2] = (uint8_t)(picture.colours[i] >> 16);
    }
    for (int y = 0; y < picture.height; y++) {
        // A bottom-up DIB holds its last row first: with height 3, picture row 0 goes to memory
        // row 2.
        size_t memoryRow = picture.topDown ? (size_t)y : (size_t)(picture.height - 1 - y);
        uint8_t* row = bytes.data() + bitsOffset + memoryRow * stride;
        // The padding has to go in before the pixels. The loop below then replaces only the bits
        // that belong to pixels, and those past the last one keep the padding value.
        memset(row, picture.padding, stride);
        for (int x = 0; x < picture.width; x++) {
            const IndexRows& rows = picture.rowsFromTop;
            // Rows or indices missing from rowsFromTop count as index 0, so a picture may give
            // only part of its rows, or none.
            uint8_t v = y < (int)rows.size() && x < (int)rows[y].size() ? rows[y][x] : 0;
            if (picture.bitCount == 8) {
                row[x] = v;
            } else if (picture.bitCount == 4) {
                // The left pixel of a pair takes the high half of the byte. With padding 0xFF and
                // a single pixel of index 3, the byte ends as 0x3F.
                int shift = x % 2 ? 0 : 4;
                row[x / 2] = (uint8_t)((row[x / 2] & ~(0x0F << shift)) | (v & 15) << shift);
            } else if (picture.bitCount == 1) {
                // The leftmost pixel is the highest bit: pixel 9 lands in byte 1 at shift 6.
                int shift = 7 - x % 8;
                row[x / 8] = (uint8_t)((row[x / 8] & ~(1 << shift)) | (v & 1) << shift);
            }
        }
    }
    return bytes;
}

HGLOBAL MakeDib(const DibPicture& picture) { return MakeMemoryBlock(MakeDibBytes(picture)); }

void EditDibHeader(HGLOBAL dib, void (*edit)(BITMAPINFOHEADER* header)) {
    BITMAPINFOHEADER* header = (BITMAPINFOHEADER*)GlobalLock(dib);
    // On a null pointer this returns from the helper only, so edit is not run but the calling test
    // carries on.
    ASSERT_NE(header, nullptr);
    edit(header);
    GlobalUnlock(dib);
}

// limit must be at least 1, as it is a divisor, and at most 256 for every index below it to fit in
// a byte.
IndexRows RandomRows(int width, int height, int limit, uint32_t seed) {
    IndexRows rows(height, std::vector<uint8_t>(width));
    uint32_t state = seed * 2654435761u + 1;
    for (auto& row : rows) {
        for (auto& v : row) {
            state = state * 1664525u + 1013904223u;
            // The low bits of a generator that wraps at a power of two repeat after short periods,
            // so the index is taken from the upper half of the state.
            v = (uint8_t)((state >> 16) % (uint32_t)limit);
        }
    }
    return rows;
}

std::vector<uint32_t> Greys(int count) {
    std::vector<uint32_t> colours;
    for (int i = 0; i < count; i++) {
        // count may go up to 256, the range in which 255 - i stays a byte. Red is i + 1, so it
        // reaches 0 only at i = 255, where blue is 1788 % 256 = 252 and the colour is still not
        // black.
        uint32_t v = (uint32_t)(i + 1) & 0xFF;
        colours.push_back(v << 16 | (uint32_t)(255 - i) << 8 | (uint32_t)(i * 7 + 3) % 256);
    }
    return colours;
}

int WriteWith(const std::string& path, HGLOBAL dib, HGLOBAL* block, const SaveOptions& options) {
    WideString wide = ToWide(path);
    // The count is compared before and after rather than with zero, so damage found earlier is not
    // blamed on this save.
    int damaged = DamagedGlobalBlocks();
    int result = WriteGifStream(wide.c_str(), dib, block, &options);
    // The output's block and the DIB are checked when they are unlocked, inside the call.
    EXPECT_EQ(DamagedGlobalBlocks(), damaged) << "the save wrote beyond a block's end";
    return result;
}

Bytes ReadStreamBlock(HGLOBAL block) { return ReadMemoryBlock(block); }

Bytes SaveToMemory(HGLOBAL dib, const SaveOptions& options, int* result) {
    HGLOBAL block = nullptr;
    int written = WriteWith("", dib, &block, options);
    if (result) *result = written;
    Bytes stream = written ? ReadStreamBlock(block) : Bytes();
    // The handle is freed whenever one was set, also after a failed save, and only once the stream
    // has been read out of it.
    if (block) QVFreeMemory(block);
    return stream;
}

namespace {
// Reads forward over bytes it only refers to, so the stream must outlive it. Running past the end
// sets failed, which is never reset; callers can read several fields in a row and check once. at
// never exceeds the size, which keeps the subtraction in Take from wrapping.
struct Cursor {
    const Bytes& bytes;
    size_t at = 0;
    bool failed = false;
    uint8_t Byte() {
        if (at >= bytes.size()) {
            failed = true;
            return 0;
        }
        return bytes[at++];
    }
    uint16_t Word() {
        // The low byte is fetched in a statement of its own because the operands of | have no
        // fixed order of evaluation. The bytes 34 12 give 0x1234.
        uint16_t low = Byte();
        return (uint16_t)(low | Byte() << 8);
    }
    Bytes Take(size_t n) {
        if (bytes.size() - at < n) {
            failed = true;
            at = bytes.size();
            return Bytes();
        }
        Bytes out(bytes.begin() + (long)at, bytes.begin() + (long)(at + n));
        at += n;
        return out;
    }
    std::vector<Bytes> SubBlocks() {
        std::vector<Bytes> blocks;
        for (;;) {
            uint8_t count = Byte();
            // A zero count is the terminator and is not stored. The test of failed also ends the
            // loop in a stream cut off inside a sub-block, whose last entry is then empty.
            if (failed || count == 0) return blocks;
            blocks.push_back(Take(count));
        }
    }
};
}  // namespace

GifLayout WalkGif(const Bytes& stream) {
    GifLayout layout;
    Cursor in{stream};
    Bytes signature = in.Take(6);
    layout.signature.assign(signature.begin(), signature.end());
    layout.screenWidth = in.Word();
    layout.screenHeight = in.Word();
    layout.screenFlags = in.Byte();
    layout.background = in.Byte();
    layout.aspect = in.Byte();
    // The low three flag bits give the table size as a power of two: 0 means 2 colours in 6 bytes,
    // 7 means 256 colours in 768 bytes.
    if (layout.screenFlags & 0x80)
        layout.globalTable = in.Take(3u << ((layout.screenFlags & 7) + 1));
    while (!in.failed) {
        size_t offset = in.at;
        uint8_t kind = in.Byte();
        if (in.failed) break;
        if (kind == 0x3B) {
            layout.sequence += 'T';
            layout.trailerOffset = offset;
            // This is the one place where ok can become true, so each other way out leaves the
            // layout marked as not whole, though the blocks found so far stay in it.
            layout.ok = in.at == stream.size();
            if (!layout.ok) layout.error = "bytes after the trailer";
            return layout;
        }
        if (kind == 0x21) {
            GifExtension extension;
            extension.label = in.Byte();
            extension.subBlocks = in.SubBlocks();
            layout.sequence += extension.label == 0xFF   ? 'A'
                               : extension.label == 0xF9 ? 'G'
                               : extension.label == 0xFE ? 'C'
                                                         : 'X';
            layout.extensions.push_back(extension);
        } else if (kind == 0x2C) {
            GifImage image;
            image.offset = offset;
            image.left = in.Word();
            image.top = in.Word();
            image.width = in.Word();
            image.height = in.Word();
            image.flags = in.Byte();
            if (image.flags & 0x80) image.localTable = in.Take(3u << ((image.flags & 7) + 1));
            image.minCodeSize = in.Byte();
            image.subBlocks = in.SubBlocks();
            layout.sequence += 'I';
            layout.images.push_back(image);
        } else {
            layout.error = "unknown block at " + std::to_string(offset);
            return layout;
        }
    }
    layout.error = "stream ends without a trailer";
    return layout;
}

// The count is one byte, so a block may hold at most 255 bytes, as those from WalkGif do. The
// closing zero count is not added: {5, 6} and {7} give 2 5 6 1 7.
Bytes WithCounts(const std::vector<Bytes>& subBlocks) {
    Bytes out;
    for (const Bytes& block : subBlocks) {
        out.push_back((uint8_t)block.size());
        out.insert(out.end(), block.begin(), block.end());
    }
    return out;
}

Bytes Joined(const std::vector<Bytes>& subBlocks) {
    Bytes out;
    for (const Bytes& block : subBlocks) out.insert(out.end(), block.begin(), block.end());
    return out;
}

// The last graphic control before the image wins here, while ReadWithWalker keeps the first. The
// result points into layout and is valid only as long as that is. An image index past the end also
// gives null.
const GifExtension* ControlOf(const GifLayout& layout, size_t image) {
    size_t images = 0, extensions = 0;
    const GifExtension* control = nullptr;
    for (char kind : layout.sequence) {
        if (kind == 'I') {
            if (images++ == image) return control;
            control = nullptr;
        } else if (kind != 'T') {
            const GifExtension& extension = layout.extensions[extensions++];
            if (extension.label == 0xF9) control = &extension;
        }
    }
    return nullptr;
}

// A minimum code size past 11 leaves no room for a code in the 12-bit table: no codes, and no
// decoding, which then has nothing to accept.
const int LARGEST_MIN_CODE_SIZE = 11;

// Tracks only how many table entries a decoder would have, since that alone sets the code width.
// With minCodeSize 2, reading starts at 3 bits with next at 6; the first code after a clear leaves
// it there, the second and third raise it to 8, and the fourth is read at 4 bits.
std::vector<LzwCode> ReadLzwCodes(const Bytes& data, int minCodeSize) {
    std::vector<LzwCode> codes;
    if (minCodeSize > LARGEST_MIN_CODE_SIZE) return codes;
    const int clear = 1 << minCodeSize, end = clear + 1;
    int width = minCodeSize + 1, next = clear + 2;
    bool first = true;
    size_t bit = 0;
    // Leftover bits too few for a whole code are ignored. Data without an end code is no error
    // here; a shortage shows later in DecodeImage's pixel count.
    while (bit + width <= data.size() * 8) {
        int code = 0;
        for (int k = 0; k < width; k++, bit++) {
            code |= ((data[bit / 8] >> (bit % 8)) & 1) << k;
        }
        codes.push_back({code, width});
        if (code == end) break;
        if (code == clear) {
            width = minCodeSize + 1;
            next = clear + 2;
            first = true;
            continue;
        }
        // Every code but the first after a clear makes the decoder enter one string.
        if (!first && next < 4096) next++;
        first = false;
        // At 12 bits the width stays put even when the table is full, until a clear code resets
        // it.
        if (next == 1 << width && width < 12) width++;
    }
    return codes;
}

// Each table entry is a string stored as the code of its prefix plus one last pixel, with its
// length and first pixel kept alongside, so counting needs no walk through the string. On -1,
// pixels may already hold what was decoded before the bad code.
int64_t DecodeLzwCodes(const std::vector<LzwCode>& codes, int minCodeSize,
                       std::vector<uint8_t>* pixels) {
    if (minCodeSize > LARGEST_MIN_CODE_SIZE) return -1;
    const int clear = 1 << minCodeSize, end = clear + 1;
    std::vector<int> prefix(4096, -1), length(4096, 1);
    std::vector<uint8_t> suffix(4096), firstPixel(4096);
    for (int c = 0; c < clear; c++) suffix[c] = firstPixel[c] = (uint8_t)c;
    int next = clear + 2, previous = -1;
    int64_t count = 0;
    std::vector<uint8_t> string;
    for (const LzwCode& entry : codes) {
        int code = entry.code;
        if (code == clear) {
            next = clear + 2;
            previous = -1;
            continue;
        }
        if (code == end) break;
        if (previous < 0) {
            // The first code after a clear, or at the very start, has no string before it to
            // extend, so it must be a plain pixel value.
            if (code >= clear) return -1;
        } else if (code < next || code == next) {
            if (next < 4096) {
                // A code equal to next names the entry being made at this moment: the previous
                // string plus its own first pixel. With minCodeSize 2, the codes 4, 1, 6 clear the
                // table, give pixel 1, then enter 6 as 1 1, for three pixels in all.
                int firstOfNew = code < next ? firstPixel[code] : firstPixel[previous];
                prefix[next] = previous;
                suffix[next] = (uint8_t)firstOfNew;
                firstPixel[next] = firstPixel[previous];
                length[next] = length[previous] + 1;
                next++;
            }
        } else {
            return -1;
        }
        if (code == clear || code == end || (code > end && prefix[code] < 0)) return -1;
        count += length[code];
        if (pixels) {
            string.clear();
            // The prefix chain runs from the last pixel back to the first, hence the reversed
            // insert.
            for (int c = code; c >= 0; c = c < clear ? -1 : prefix[c]) string.push_back(suffix[c]);
            pixels->insert(pixels->end(), string.rbegin(), string.rend());
        }
        previous = code;
    }
    return count;
}

namespace {
// The image's pixels in stream order into pixels; their count, or -1 as DecodeLzwCodes.
int64_t DecodeImageData(const GifImage& image, std::vector<uint8_t>* pixels) {
    // Codes may straddle sub-block boundaries, so the blocks are joined before any code is read.
    std::vector<LzwCode> codes = ReadLzwCodes(Joined(image.subBlocks), image.minCodeSize);
    return DecodeLzwCodes(codes, image.minCodeSize, pixels);
}
}  // namespace

std::vector<uint8_t> StreamOrderPixels(const GifLayout& layout, size_t image) {
    std::vector<uint8_t> pixels;
    // Partly decoded pixels are dropped, so a refused code gives an empty result. An image index
    // out of range throws from at().
    if (DecodeImageData(layout.images.at(image), &pixels) < 0) pixels.clear();
    return pixels;
}

std::vector<int> InterlacedRows(int height) {
    std::vector<int> rows;
    const int first[4] = {0, 4, 2, 1}, step[4] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; pass++) {
        // A pass whose first row lies beyond the image adds nothing. Height 5 gives 0, then 4,
        // then 2, then 1 and 3.
        for (int row = first[pass]; row < height; row += step[pass]) rows.push_back(row);
    }
    return rows;
}

namespace {
std::vector<uint32_t> Colours(const Bytes& table) {
    std::vector<uint32_t> colours;
    for (size_t i = 0; i + 2 < table.size(); i += 3) {
        colours.push_back((uint32_t)table[i] << 16 | (uint32_t)table[i + 1] << 8 | table[i + 2]);
    }
    return colours;
}

bool IsLoopingExtension(const GifExtension& extension) {
    static const char NAME[] = "NETSCAPE2.0";
    // The length is checked before the compare so that a short sub-block is not read past its end.
    // The loop count that may follow is not looked at.
    return extension.label == 0xFF && !extension.subBlocks.empty() &&
           extension.subBlocks[0].size() >= 11 &&
           memcmp(extension.subBlocks[0].data(), NAME, 11) == 0;
}

// Image index of layout decoded into frame, with control the graphic control in front of it (null
// for none); "" on success, else what is wrong.
std::string DecodeImage(const GifLayout& layout, size_t index, const GifExtension* control,
                        DecodedFrame* frame) {
    const GifImage& image = layout.images[index];
    frame->left = image.left;
    frame->top = image.top;
    frame->width = image.width;
    frame->height = image.height;
    frame->interlaced = (image.flags & 0x40) != 0;
    frame->palette = Colours(image.flags & 0x80 ? image.localTable : layout.globalTable);
    // As giflib reads a graphic control: the first since the image before, of exactly 4 bytes.
    if (control && !control->subBlocks.empty() && control->subBlocks[0].size() == 4) {
        const Bytes& fields = control->subBlocks[0];
        // The delay is stored low byte first. A flags byte of 0x09 gives disposal 2 and, as its
        // lowest bit is set, a transparent index from the last field.
        frame->delay = fields[1] | fields[2] << 8;
        frame->disposal = (fields[0] >> 2) & 7;
        frame->transparentIndex = fields[0] & 1 ? fields[3] : -1;
    }
    std::vector<uint8_t> pixels;
    int64_t count = DecodeImageData(image, &pixels);
    const std::string name = "image " + std::to_string(index);
    if (count < 0) return name + ": a code no decoder accepts";
    // The product is taken in 64 bits, as two 16-bit sizes can exceed an int. Only an exact match
    // goes on, which keeps the row slices below inside pixels.
    if (count != (int64_t)image.width * image.height) {
        return name + ": " + std::to_string(count) + " pixels for " + std::to_string(image.width) +
               " x " + std::to_string(image.height);
    }
    std::vector<int> order;
    if (frame->interlaced) {
        order = InterlacedRows(image.height);
    } else {
        for (int y = 0; y < image.height; y++) order.push_back(y);
    }
    frame->rows.assign(image.height, std::vector<uint8_t>());
    for (size_t k = 0; k < order.size(); k++) {
        auto from = pixels.begin() + (long)(k * image.width);
        frame->rows[order[k]].assign(from, from + image.width);
    }
    return "";
}

}  // namespace

DecodedGif ReadWithWalker(const Bytes& stream) {
    DecodedGif read;
    GifLayout layout = WalkGif(stream);
    if (!layout.ok) {
        read.error = layout.error;
        return read;
    }
    read.screenWidth = layout.screenWidth;
    read.screenHeight = layout.screenHeight;
    // An ok layout has at least its trailer in sequence, so the first letter exists, and an A
    // there means extensions[0] is that block.
    read.looping = layout.sequence[0] == 'A' && layout.images.size() > 0 &&
                   IsLoopingExtension(layout.extensions[0]);
    size_t nextExtension = 0;
    const GifExtension* control = nullptr;
    std::vector<std::string> comments;
    for (char kind : layout.sequence) {
        if (kind == 'T') break;
        if (kind != 'I') {
            const GifExtension& extension = layout.extensions[nextExtension++];
            if (extension.label == 0xF9 && !control) control = &extension;
            if (extension.label == 0xFE) {
                Bytes text = Joined(extension.subBlocks);
                comments.emplace_back(text.begin(), text.end());
            }
            continue;
        }
        DecodedFrame frame;
        // One frame is added per image, so the number of frames so far is the index of this image.
        std::string error = DecodeImage(layout, read.frames.size(), control, &frame);
        if (!error.empty()) {
            // One bad image fails the whole reading; the frames decoded before it are not
            // returned.
            DecodedGif failed;
            failed.error = error;
            return failed;
        }
        // The swap hands over the comments gathered so far and leaves an empty list for the next
        // image. What remains after the last image becomes trailingComments.
        frame.comments.swap(comments);
        read.frames.push_back(frame);
        control = nullptr;
    }
    read.trailingComments = comments;
    read.ok = true;
    return read;
}

namespace {

void ExpectSameReading(const DecodedGif& ours, const DecodedGif& giflib) {
    SCOPED_TRACE("giflib's reading against the tests' own");
    // Both readers must agree on failure too; the message shows the error of the one that refused
    // the stream.
    ASSERT_EQ(giflib.ok, ours.ok) << (ours.ok ? giflib.error : ours.error);
    if (!ours.ok) return;
    EXPECT_EQ(giflib.screenWidth, ours.screenWidth);
    EXPECT_EQ(giflib.screenHeight, ours.screenHeight);
    EXPECT_EQ(giflib.looping, ours.looping);
    EXPECT_EQ(giflib.trailingComments, ours.trailingComments);
    ASSERT_EQ(giflib.frames.size(), ours.frames.size());
    for (size_t i = 0; i < ours.frames.size(); i++) {
        SCOPED_TRACE("image " + std::to_string(i));
        const DecodedFrame &giflibFrame = giflib.frames[i], &ourFrame = ours.frames[i];
        EXPECT_EQ(giflibFrame.left, ourFrame.left);
        EXPECT_EQ(giflibFrame.top, ourFrame.top);
        EXPECT_EQ(giflibFrame.width, ourFrame.width);
        EXPECT_EQ(giflibFrame.height, ourFrame.height);
        EXPECT_EQ(giflibFrame.interlaced, ourFrame.interlaced);
        EXPECT_EQ(giflibFrame.palette, ourFrame.palette);
        EXPECT_TRUE(giflibFrame.rows == ourFrame.rows) << "the indices differ";
        EXPECT_EQ(giflibFrame.delay, ourFrame.delay);
        EXPECT_EQ(giflibFrame.disposal, ourFrame.disposal);
        EXPECT_EQ(giflibFrame.transparentIndex, ourFrame.transparentIndex);
        EXPECT_EQ(giflibFrame.comments, ourFrame.comments);
    }
}
}  // namespace

const char* const NO_GIFLIB = "this build has no giflib";

DecodedGif ReadBack(const Bytes& stream) {
    DecodedGif read = ReadWithWalker(stream);
    bool imageWithoutPixels = false;
    for (const DecodedFrame& frame : read.frames) {
        if (frame.width == 0 || frame.height == 0) imageWithoutPixels = true;
    }
    // A stream the walker refuses has no frames here, so giflib is still asked and must refuse it
    // as well.
    if (HaveGiflib() && !imageWithoutPixels) ExpectSameReading(read, ReadWithGiflib(stream));
    return read;
}

namespace {
std::vector<ProgressReport> recordedProgress;

int RecordProgress(int done, int total, uint64_t context) {
    recordedProgress.push_back({done, total, context});
    return 1;
}
}  // namespace

void StartRecordingProgress() {
    // Reports of an earlier recording are dropped before the hook is set, so the list starts with
    // this one's.
    recordedProgress.clear();
    SetHostProgressHook(RecordProgress);
}

std::vector<ProgressReport> RecordedProgress() { return recordedProgress; }

DibPicture GreyPicture(int width, int height, int bitCount, IndexRows rows) {
    DibPicture picture;
    picture.width = width;
    picture.height = height;
    picture.bitCount = bitCount;
    picture.colours = Greys(1 << bitCount);
    picture.rowsFromTop = std::move(rows);
    return picture;
}
