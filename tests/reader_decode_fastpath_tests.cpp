// The reader's decoder against the plain reference decoder of the tests, on streams made to reach
// every place where a fast path hands over to a slow one: strings across row ends and longer than
// a row, codes split over sub-blocks of every size, chains cut inside a code, a full table with and
// without clear codes, corrupt codes whose links run to entries not made yet or made for an
// earlier image, images of every depth, clipped, interlaced and composed. Both must hand over the
// same DIB bytes, progress reports, result, row counters and cursor.
#include <stdint.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "host_controls.h"
#include "lzw_decoder.h"
#include "reader_decode_builders.h"
#include "reader_decode_reference.h"
#include "source_buffer.h"
#include "test_support.h"

namespace {

// A plain GIF LZW encoder for valid test data: a clear code first, a clear code whenever the table
// is full (or only after `deferred` more codes at the full table, which decoders must accept),
// then the end code.
std::vector<int> EncodeCodes(int minCodeSize, const std::vector<uint8_t>& pixels, int deferred) {
    const int clear = 1 << minCodeSize;
    std::vector<int> codes{clear};
    std::map<std::pair<int, int>, int> table;
    int next = clear + 2;
    int full = 0;
    int prefix = -1;
    for (uint8_t pixel : pixels) {
        if (prefix < 0) {
            prefix = pixel;
            continue;
        }
        auto found = table.find({prefix, pixel});
        if (found != table.end()) {
            prefix = found->second;
            continue;
        }
        codes.push_back(prefix);
        if (next < 4096) {
            table[{prefix, pixel}] = next++;
        } else if (++full > deferred) {
            codes.push_back(clear);
            table.clear();
            next = clear + 2;
            full = 0;
        }
        prefix = pixel;
    }
    if (prefix >= 0) codes.push_back(prefix);
    codes.push_back(clear + 1);
    return codes;
}

// Pixels in runs, so that strings grow long; maxRun 1 gives noise.
std::vector<uint8_t> RunPixels(std::mt19937* random, size_t count, int colours, int maxRun) {
    std::vector<uint8_t> pixels;
    while (pixels.size() < count) {
        uint8_t colour = (uint8_t)((*random)() % (unsigned)colours);
        size_t run = 1 + (*random)() % (unsigned)maxRun;
        for (size_t i = 0; i < run && pixels.size() < count; i++) pixels.push_back(colour);
    }
    return pixels;
}

struct Image {
    Bytes data;  // minimum code size byte, chain, and what follows the chain
    int width;
    int height;  // rows the decoder places (imageHeight)
    int interlaced;
    int depth;  // of the DIB: 1, 4 or 8
    int dibWidth;
    int dibRows;
    int left;
    int top;
    int compose;
    int transparentIndex;
};

// The data as an image that fills an 8-bit DIB of its own size, with no transparency.
Image WholeImage(const Bytes& data, int width, int height) {
    Image image = {};
    image.data = data;
    image.width = width;
    image.height = height;
    image.depth = 8;
    image.dibWidth = width;
    image.dibRows = height;
    image.transparentIndex = -1;
    return image;
}

// Random image data: valid codes from runs of pixels, random codes at the read widths, or raw
// random bytes; chained in sub-blocks of one size or of random sizes; now and then cut short or
// left without its terminator, and followed by a few bytes of what comes next.
Image MakeImage(std::mt19937* random) {
    auto pick = [&](unsigned n) { return (int)((*random)() % n); };
    Image image = {};
    int minCodeSize = 2 + pick(8);
    if (pick(4) == 0) minCodeSize = 8;
    const int colours = 1 << (minCodeSize < 8 ? minCodeSize : 8);
    const int widths[] = {0, 1, 2, 3, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 255, 301, 1000};
    image.width = widths[pick(sizeof widths / sizeof widths[0])];
    image.height = pick(5) == 0 ? pick(4) : 1 + pick(40);
    size_t pixelCount = (size_t)image.width * (size_t)image.height;
    if (pick(6) == 0)
        pixelCount += (size_t)pick(300);  // surplus rows
    else if (pick(6) == 0)
        pixelCount = pixelCount * (size_t)pick(4) / 4;  // too few
    if (pixelCount == 0) pixelCount = (size_t)pick(200);

    Bytes packed;
    int kind = pick(10);
    if (kind < 6) {
        int maxRun = pick(3) == 0 ? 1 : 1 + pick(pick(2) ? 40 : 3000);
        std::vector<uint8_t> pixels = RunPixels(random, pixelCount, colours, maxRun);
        int deferred = pick(3) == 0 ? pick(2000) : 0;
        std::vector<int> codes = EncodeCodes(minCodeSize, pixels, deferred);
        if (pick(5) == 0) codes.pop_back();  // no end code
        if (pick(8) == 0 && codes.size() > 2) {
            // a clear code right before the end code
            codes.insert(codes.end() - 1, 1 << minCodeSize);
        }
        packed = PackCodes(WithReadWidths(minCodeSize, codes));
    } else if (kind < 9) {
        // Codes anywhere in [0, 4096), clear codes now and then: links to entries not made yet.
        std::vector<int> codes;
        int count = 1 + pick(3000);
        for (int i = 0; i < count; i++) {
            int code = pick(8) == 0 ? (1 << minCodeSize) : pick(4096);
            codes.push_back(code);
        }
        CodeList list = WithReadWidths(minCodeSize, codes);
        for (auto& entry : list) entry.first &= (1 << entry.second) - 1;
        packed = PackCodes(list);
    } else {
        packed.resize((size_t)(1 + pick(4000)));
        for (auto& b : packed) b = (uint8_t)pick(256);
    }

    Bytes chain;
    int fixed = pick(3) == 0 ? 1 + pick(255) : 0;
    for (size_t at = 0; at < packed.size();) {
        size_t n = fixed ? (size_t)fixed : (size_t)(1 + pick(pick(4) == 0 ? 8 : 255));
        if (n > packed.size() - at) n = packed.size() - at;
        chain.push_back((uint8_t)n);
        chain.insert(chain.end(), packed.begin() + (long)at, packed.begin() + (long)(at + n));
        at += n;
    }
    if (pick(8) != 0) chain.push_back(0);
    image.data.push_back((uint8_t)minCodeSize);
    image.data.insert(image.data.end(), chain.begin(), chain.end());
    for (int i = pick(4); i > 0; i--) image.data.push_back((uint8_t)pick(256));
    if (pick(10) == 0) image.data.resize(1 + (size_t)pick((unsigned)image.data.size()));

    const int depths[] = {1, 4, 8};
    image.depth = depths[pick(3)];
    image.interlaced = pick(3) == 0;
    image.compose = pick(3) == 0;
    image.transparentIndex = pick(2) ? -1 : pick((unsigned)colours);
    image.dibWidth = pick(4) == 0 ? 1 + pick(1100) : image.width + (pick(2) ? 0 : pick(9));
    if (image.dibWidth == 0) image.dibWidth = 1;
    image.dibRows = pick(4) == 0 ? 1 + pick(50) : (image.height ? image.height : 1);
    image.left = pick(3) == 0 ? pick(40) - 8 : 0;
    image.top = pick(4) == 0 ? pick(20) - 4 : 0;
    return image;
}

// One side of the comparison: a context over the stream and a DIB of its own.
struct Side {
    ReaderContext context;
    Bytes stream;
    BITMAPINFOHEADER header;
    GuardedBytes pixels;  // the DIB, between guard bytes
    std::vector<std::string> progress;
    int result;
};

void Prepare(Side* side, const Image& image, const std::vector<uint8_t>& initial) {
    side->stream = image.data;
    side->stream.resize(image.data.size() + SOURCE_PADDING, 0);
    side->context.cursor = side->stream.data();
    side->context.end = side->stream.data() + image.data.size();
    memset(&side->header, 0, sizeof side->header);
    side->header.biSize = 40;
    side->header.biWidth = image.dibWidth;
    side->header.biHeight = image.dibRows;
    side->header.biBitCount = (uint16_t)image.depth;
    side->context.stride = (int32_t)(((int64_t)image.dibWidth * image.depth + 31) / 32 * 4);
    side->pixels.Assign(initial);
    side->context.header = &side->header;
    side->context.bits = side->pixels.data();
    side->context.imageHeight = (uint16_t)image.height;
    side->context.left = image.left;
    side->context.top = image.top;
    side->context.canvasHeight = image.dibRows;
}

// Decodes image with both decoders, each into a DIB that held initial, and expects the same DIB
// bytes, progress reports, result, row counters and cursor. fast's tables and the reference's
// carry over from the images decoded with them before.
void ExpectAgreement(const Image& image, const std::vector<uint8_t>& initial, Side* fast,
                     Side* slow, ReferenceDecoder* reference) {
    Prepare(fast, image, initial);
    Prepare(slow, image, initial);
    RecordProgressInto(&slow->progress);
    slow->result =
        ReferenceDecodeImageData(reference, (uint16_t)image.width, image.interlaced, &slow->context,
                                 1, image.transparentIndex, image.compose);
    RecordProgressInto(&fast->progress);
    fast->result = DecodeImageData((uint16_t)image.width, image.interlaced, &fast->context, 1,
                                   image.transparentIndex, image.compose);
    SetHostTraceHook(nullptr);
    ASSERT_EQ(fast->result, slow->result);
    ASSERT_EQ(fast->progress, slow->progress);
    ASSERT_EQ(fast->context.rowsDone, slow->context.rowsDone);
    ASSERT_TRUE(fast->pixels.GuardsIntact()) << "a row written outside the DIB";
    ASSERT_TRUE(fast->pixels.Contents() == slow->pixels.Contents()) << "the DIBs differ";
    if (slow->result) {
        ASSERT_EQ(fast->context.cursor - fast->stream.data(),
                  slow->context.cursor - slow->stream.data());
        ASSERT_EQ(fast->context.row, slow->context.row);
        ASSERT_EQ(fast->context.interlacePass, slow->context.interlacePass);
    }
}

// The same for an image decoded alone, in a reader call of its own; fast keeps what it gave.
void ExpectAgreementAlone(const Image& image, const std::vector<uint8_t>& initial, Side* fast) {
    Side slow = {};
    ASSERT_TRUE(AllocWorkBuffers(&fast->context));
    ReferenceDecoder* reference = new ReferenceDecoder();
    ExpectAgreement(image, initial, fast, &slow, reference);
    delete reference;
    FreeWorkBuffers(&fast->context);
}

class DecoderFastPathTest : public LeakCheckedTest {};

TEST_F(DecoderFastPathTest, AgreesWithTheReferenceOnGeneratedStreams) {
    std::mt19937 random(20261223);
    for (int call = 0; call < 400; call++) {
        // The images of one reader call share their tables, stale entries included.
        Side fast = {}, slow = {};
        ASSERT_TRUE(AllocWorkBuffers(&fast.context));
        ReferenceDecoder* reference = new ReferenceDecoder();
        int images = 1 + (int)(random() % 4);
        for (int i = 0; i < images; i++) {
            Image image = MakeImage(&random);
            SCOPED_TRACE("call " + std::to_string(call) + " image " + std::to_string(i) +
                         ": width " + std::to_string(image.width) + ", height " +
                         std::to_string(image.height) + ", depth " + std::to_string(image.depth) +
                         ", bytes " + std::to_string(image.data.size()));
            // What the DIB held before: a canvas composed onto keeps it under transparent pixels.
            size_t stride = (size_t)(((int64_t)image.dibWidth * image.depth + 31) / 32 * 4);
            std::vector<uint8_t> initial(stride * (size_t)image.dibRows);
            for (auto& b : initial) b = (uint8_t)random();
            ExpectAgreement(image, initial, &fast, &slow, reference);
            if (HasFatalFailure()) break;
        }
        delete reference;
        FreeWorkBuffers(&fast.context);
        if (HasFatalFailure()) return;
    }
}

// Pictures whose strings run long: flat areas and runs of one colour, as graphics have them; and
// noise, whose short strings fill the table in a few thousand pixels.
enum Picture {
    ONE_COLOUR,  // one run: every string one longer than the last, crossing every row end
    BLOCKS,      // rectangles of random colours: long strings repeated from the rows above
    LONG_RUNS,   // runs of 100 to 1000 pixels of random colours
    NOISE,       // every pixel a random colour
    // Runs of 120 to 167 pixels, two colours in turn: strings whose fronts (all but their tail)
    // are one colour and about as long as the shortest front that is filled, which a walk learns
    // and the strings that share its jump are then filled from, their tails another colour too.
    FRONTS_OF_ONE_COLOUR,
    // Runs of 200 pixels, two colours in turn, each with one pixel of a third colour at a place
    // that moves on by one from run to run: long fronts that are one colour but for one chunk,
    // at every place in every chunk, which must never be taken for one colour.
    RUNS_WITH_ONE_OTHER,
};

std::vector<uint8_t> MakePicture(Picture picture, int width, int height, int colours) {
    std::mt19937 random(7);
    size_t count = (size_t)width * (size_t)height;
    std::vector<uint8_t> pixels(count, (uint8_t)(colours - 1));
    if (picture == BLOCKS) {
        const int blockWidth = 37, blockHeight = 23;
        std::vector<uint8_t> blockColours((size_t)(width / blockWidth + 1) *
                                          (height / blockHeight + 1));
        for (auto& c : blockColours) c = (uint8_t)(random() % (unsigned)colours);
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                pixels[(size_t)y * width + x] =
                    blockColours[(size_t)(y / blockHeight) * (width / blockWidth + 1) +
                                 x / blockWidth];
            }
        }
    } else if (picture == NOISE) {
        for (auto& pixel : pixels) pixel = (uint8_t)(random() % (unsigned)colours);
    } else if (picture == FRONTS_OF_ONE_COLOUR || picture == RUNS_WITH_ONE_OTHER) {
        pixels.clear();
        for (size_t run = 0; pixels.size() < count; run++) {
            size_t length = picture == FRONTS_OF_ONE_COLOUR ? 120 + run * 7 % 48 : 200;
            for (size_t i = 0; i < length && pixels.size() < count; i++) {
                int other = picture == RUNS_WITH_ONE_OTHER && i == run % length;
                pixels.push_back((uint8_t)(other ? 2 : run % 2));
            }
        }
    } else if (picture == LONG_RUNS) {
        pixels.clear();
        while (pixels.size() < count) {
            uint8_t colour = (uint8_t)(random() % (unsigned)colours);
            size_t run = 100 + random() % 901;
            for (size_t i = 0; i < run && pixels.size() < count; i++) pixels.push_back(colour);
        }
    }
    return pixels;
}

// Where a picture lands: how the DIB is laid out and whether the image is composed onto it.
struct Placement {
    const char* name;
    int depth;
    int dibWidthExtra;  // the DIB this much wider than the image
    int left;
    int compose;
    int transparentIndex;
};

const Placement PLACEMENTS[] = {
    {"an 8-bit image DIB", 8, 0, 0, 0, -1},
    {"an 8-bit canvas, composed with a transparent colour", 8, 5, 3, 1, 1},
    {"an 8-bit canvas, clipped on the left", 8, 0, -7, 0, -1},
    {"a 4-bit image DIB", 4, 0, 0, 0, -1},
    {"a 1-bit image DIB", 1, 0, 0, 0, -1},
};

struct LongStringCase {
    const char* name;
    Picture picture;
    int minCodeSize;
    int width;
    int height;
    int interlaced;
    int deferred;  // codes at the full table before its clear code (EncodeCodes)
};

TEST_F(DecoderFastPathTest, AgreesWithTheReferenceOnLongStrings) {
    const LongStringCase cases[] = {
        // The 301st string of one run is 301 pixels long and starts at pixel 301 * 150, a row's
        // start: a string exactly as long as the row.
        {"a string as long as the row", ONE_COLOUR, 8, 301, 160, 0, 0},
        {"strings across row ends and longer than the row", ONE_COLOUR, 2, 64, 200, 0, 0},
        {"strings across the ends of the interlace passes", LONG_RUNS, 8, 97, 203, 1, 0},
        {"one colour across the ends of the interlace passes", ONE_COLOUR, 4, 53, 117, 1, 0},
        {"flat blocks of colour", BLOCKS, 6, 400, 300, 0, 0},
        {"flat blocks of colour, interlaced", BLOCKS, 6, 400, 300, 1, 0},
        {"long runs of random colours", LONG_RUNS, 8, 1000, 120, 0, 0},
        {"fronts of one colour about as long as the shortest filled", FRONTS_OF_ONE_COLOUR, 2, 500,
         300, 0, 0},
        {"fronts of one colour, interlaced", FRONTS_OF_ONE_COLOUR, 8, 333, 200, 1, 0},
        {"runs with one other pixel at every place", RUNS_WITH_ONE_OTHER, 2, 450, 400, 0, 0},
        {"runs with one other pixel, minimum code size 8", RUNS_WITH_ONE_OTHER, 8, 300, 300, 0, 0},
        // One run long enough to fill the table: its last strings are the longest it can hold
        // (4091 pixels from minimum code size 2, 3839 from 8), and the run goes on across the
        // clear code that follows, at once or after codes read at the full table.
        {"the longest strings, minimum code size 2", ONE_COLOUR, 2, 4096, 2200, 0, 0},
        {"the longest strings, minimum code size 8", ONE_COLOUR, 8, 4000, 2000, 0, 0},
        {"a run across a clear code deferred at the full table", ONE_COLOUR, 2, 4096, 2800, 0, 700},
        {"the longest strings, interlaced", ONE_COLOUR, 3, 4096, 2150, 1, 0},
        // Thousands of codes at a full table, across rows and sub-blocks, up to a deferred clear
        // code, or to the end code with no clear code after the table filled.
        {"noise with clear codes deferred at the full table", NOISE, 8, 300, 200, 0, 3000},
        {"noise at the full table to the end code", NOISE, 2, 251, 180, 1, 1 << 30},
    };
    for (const LongStringCase& c : cases) {
        std::vector<uint8_t> pixels =
            MakePicture(c.picture, c.width, c.height, 1 << (c.minCodeSize < 8 ? c.minCodeSize : 8));
        Bytes data{(uint8_t)c.minCodeSize};
        Bytes chain =
            ChainSubBlocks(PackCodes(WithReadWidths(
                               c.minCodeSize, EncodeCodes(c.minCodeSize, pixels, c.deferred))),
                           255, true);
        data.insert(data.end(), chain.begin(), chain.end());
        for (const Placement& placement : PLACEMENTS) {
            SCOPED_TRACE(std::string(c.name) + ", into " + placement.name);
            Image image = {};
            image.data = data;
            image.width = c.width;
            image.height = c.height;
            image.interlaced = c.interlaced;
            image.depth = placement.depth;
            image.dibWidth = c.width + placement.dibWidthExtra;
            image.dibRows = c.height;
            image.left = placement.left;
            image.compose = placement.compose;
            image.transparentIndex = placement.transparentIndex;
            size_t stride = (size_t)(((int64_t)image.dibWidth * image.depth + 31) / 32 * 4);
            std::vector<uint8_t> initial(stride * (size_t)image.dibRows, 0x5A);
            Side fast = {};
            ExpectAgreementAlone(image, initial, &fast);
            if (HasFatalFailure()) return;
            ASSERT_EQ(fast.result, 1);
            ASSERT_EQ(fast.context.rowsDone, (uint32_t)c.height);
        }
    }
}

// What one image's walks learn of its long fronts stays in the table for the next image of the
// call, whose entries of the same codes hold other strings: each image of one call, a flat one
// between two whose runs hold other pixels, must decode as the reference does with its table.
TEST_F(DecoderFastPathTest, AgreesWithTheReferenceOnLearntFrontsInTheNextImage) {
    const int width = 400, height = 300;
    Side fast = {}, slow = {};
    ASSERT_TRUE(AllocWorkBuffers(&fast.context));
    ReferenceDecoder* reference = new ReferenceDecoder();
    for (Picture picture : {FRONTS_OF_ONE_COLOUR, RUNS_WITH_ONE_OTHER, ONE_COLOUR,
                            FRONTS_OF_ONE_COLOUR, RUNS_WITH_ONE_OTHER}) {
        SCOPED_TRACE("picture " + std::to_string((int)picture));
        Bytes data{2};
        Bytes chain = ChainSubBlocks(
            PackCodes(WithReadWidths(2, EncodeCodes(2, MakePicture(picture, width, height, 4), 0))),
            255, true);
        data.insert(data.end(), chain.begin(), chain.end());
        Image image = WholeImage(data, width, height);
        ExpectAgreement(image, std::vector<uint8_t>((size_t)width * height, 0x5A), &fast, &slow,
                        reference);
        if (HasFatalFailure()) break;
        EXPECT_EQ(fast.result, 1);
    }
    delete reference;
    FreeWorkBuffers(&fast.context);
}

// A code past the entry about to be made, after valid data: its string, the previous one and
// that one's first character, is copied from where the previous string was written while that
// is still in the row buffer or its history, and written from the table when it began too far
// back in the rows handed over. The codes after it decode with unsure links.
TEST_F(DecoderFastPathTest, AgreesWithTheReferenceOnACodePastTheNextEntry) {
    const int width = 64, height = 10000;
    const std::vector<int> run = EncodeCodes(2, MakePicture(ONE_COLOUR, width, height, 4), 0);
    // After n codes of the run the previous string is n - 1 pixels long: 1099 of them began
    // before the last row handed over and the history behind it.
    for (size_t n : {3, 40, 500, 1100}) {
        SCOPED_TRACE("a code past the entry after " + std::to_string(n) + " codes of one run");
        std::vector<int> codes(run.begin(), run.begin() + 1 + (long)n);
        codes.insert(codes.end(), {0, 1, 2, 5});
        CodeList list = WithReadWidths(2, codes);
        // The widest code at its width, past the entry about to be made (6 + n - 1).
        std::pair<int, int>& past = list[1 + n];
        past.first = (1 << past.second) - 1;
        ASSERT_GT(past.first, 5 + (int)n);
        Bytes data{2};
        Bytes chain = ChainSubBlocks(PackCodes(list), 255, true);
        data.insert(data.end(), chain.begin(), chain.end());
        Image image = WholeImage(data, width, height);
        std::vector<uint8_t> initial((size_t)width * height, 0x5A);
        Side fast = {};
        ExpectAgreementAlone(image, initial, &fast);
        if (HasFatalFailure()) return;
        ASSERT_EQ(fast.result, 1);
    }
}

}  // namespace
