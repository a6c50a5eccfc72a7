// Writes the fuzz targets' seed corpora into a folder of the build (one sub-folder per target):
// the small files of the GIF corpus, streams the plug-in writes and streams built block by block
// as the decoding tests build them, and, for the targets whose inputs carry options or describe
// a DIB, inputs of their layout (fuzz_inputs.h). Run as: make_fuzz_seeds FOLDER
#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz_inputs.h"
#include "gifplugin.h"
#include "host_api.h"
#include "reader_decode_builders.h"
#include "test_support.h"

namespace {

// Larger corpus files only slow the fuzzer down: it mutates a few bytes of a long file.
const size_t STREAM_SEED_LIMIT = 64 * 1024;
// Bounds the streams that the append seeds carry whole and those whose first frame becomes a raw
// DIB seed. Exactly 4096 bytes still passes.
const size_t APPEND_SEED_LIMIT = 4 * 1024;

// File name and content of each seed. The names become file names in one folder, so they must
// differ within a list.
typedef std::vector<std::pair<std::string, Bytes>> SeedList;

// Colours as 0xRRGGBB, for counts up to 256: beyond that 255 - i turns negative and spoils the
// other bytes. Green falls by one per entry, so no two are equal. Entry 0 is 0x00FF00 and entry 1
// is 0x25FE0B (37, 254, 11).
std::vector<uint32_t> Colours(int count) {
    std::vector<uint32_t> colours;
    for (int i = 0; i < count; i++) {
        colours.push_back((uint32_t)(i * 37 % 256) << 16 | (uint32_t)(255 - i) << 8 |
                          (uint32_t)(i * 11 % 256));
    }
    return colours;
}

// Colour indices below `limit`, which must lie between 1 and 256 for the remainder to exist and
// fit a byte. With a limit of 4, x = 5 and y = 1 give (15 + 5 + 1) % 4 = 1.
std::vector<std::vector<uint8_t>> Pattern(int width, int height, int limit) {
    std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(width));
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) rows[y][x] = (uint8_t)((x * 3 + y * 5 + x / 4) % limit);
    }
    return rows;
}

// Saves the DIB to a memory stream and returns a copy of its bytes, or no bytes if the save fails.
// The stream is freed here; the DIB stays the caller's. The transparent colour passed, (0, 0xFF,
// 0), is entry 0 of Colours(), so index 0 is the one that turns transparent.
Bytes Saved(HGLOBAL dib, int interlaced, int transparent, const char* comment) {
    HGLOBAL stream = nullptr;
    const WCHAR empty[] = {0};
    if (!_QVGifFileSave(empty, dib, &stream, interlaced, transparent, 0, 0xFF, 0, 0, 0, comment, 1,
                        0, 0, 0)) {
        return Bytes();
    }
    Bytes bytes = ReadMemoryBlock(stream);
    QVFreeMemory(stream);
    return bytes;
}

// Streams the plug-in writes: every depth plain, interlaced and transparent, a GIF87a, and an
// animation of three frames of different sizes built by appending.
void AddWrittenStreams(SeedList* streams) {
    const int depths[] = {1, 4, 8};
    // 200 colours leave the 8-bit table partly filled, while 2 and 16 fill theirs.
    const int colourCounts[] = {2, 16, 200};
    for (int i = 0; i < 3; i++) {
        int bits = depths[i];
        // 13 pixels fill no whole number of 32-bit units at any of the depths, so each DIB row
        // ends in padding: 13 bits take 4 bytes, 52 bits take 8 and 104 bits take 16.
        HGLOBAL dib =
            MakePackedDib(13, 7, bits, Colours(colourCounts[i]), Pattern(13, 7, colourCounts[i]));
        std::string name = "written-" + std::to_string(bits) + "bit";
        streams->push_back({name + ".gif", Saved(dib, 0, 0, nullptr)});
        streams->push_back({name + "-interlaced.gif", Saved(dib, 1, 0, "interlaced")});
        streams->push_back({name + "-transparent.gif", Saved(dib, 0, 1, nullptr)});
        if (bits == 4) {
            Bytes old = Saved(dib, 0, 0, nullptr);
            // Only the six signature bytes change; the blocks after them stay as the writer made
            // them.
            memcpy(old.data(), "GIF87a", 6);
            streams->push_back({"written-gif87a.gif", old});
        }
        GlobalFree(dib);
    }
    // Null for the first frame; the same handle then goes into each later save, which adds its
    // frame to the stream.
    HGLOBAL animation = nullptr;
    const WCHAR empty[] = {0};
    for (int frame = 0; frame < 3; frame++) {
        // The frames measure 4x6, 7x5 and 10x4: each is wider and lower than the one before.
        int width = 4 + 3 * frame, height = 6 - frame;
        // The tables hold 4, 5 and 6 colours, so they differ from frame to frame, while the pixels
        // use indices 0 to 3 alone.
        HGLOBAL dib =
            MakePackedDib(width, height, 4, Colours(4 + frame), Pattern(width, height, 4));
        _QVGifFileSave(empty, dib, &animation, frame == 1, 1, 0, 0xFF, 0, 1, 10, "frame", 1, 0, 0,
                       0);
        GlobalFree(dib);
    }
    // AddAppendSeeds finds this stream by its name, so the two must change together.
    streams->push_back({"written-animation.gif", ReadMemoryBlock(animation)});
    QVFreeMemory(animation);
}

// Streams built block by block, with what the writer never writes: images drawn over each other
// off the screen's origin, local tables, data without a leading clear code, interlacing of few
// rows, and extensions of every kind.
void AddBuiltStreams(SeedList* streams) {
    const Bytes trailer = {0x3B};
    const std::vector<uint32_t> four = Colours(4);
    // The first image's codes, between clear (4) and end (5), give 14 of its 30 pixels: six single
    // ones and four pairs (codes 6 to 9). The second image starts at (3, 2) and is 4x4, so it
    // passes the 6x5 screen by one column and one row. Its 3-bit data moves clear and end to 8 and
    // 9.
    streams->push_back({"built-drawn-over.gif",
                        Concat({GifHeader("GIF89a", 6, 5, 0x11, four), GraphicControl(1, 2),
                                ImageBlock(0, 0, 6, 5, false, {},
                                           ImageData(2, {4, 1, 2, 3, 0, 1, 2, 6, 7, 8, 9, 5}, 255)),
                                GraphicControl(1, 0),
                                ImageBlock(3, 2, 4, 4, false, Colours(8),
                                           ImageData(3, {8, 1, 2, 3, 4, 5, 6, 7, 0, 9}, 3)),
                                trailer})});
    // The decoder has to start with a fresh table of its own. Codes 1 and 2 define 6 as {1, 2},
    // and reading 6 defines 7 as {2, 1}, so both are known just in time.
    streams->push_back(
        {"built-no-clear-code.gif",
         Concat({GifHeader("GIF87a", 3, 3, 0x00, four),
                 ImageBlock(0, 0, 3, 3, false, {}, ImageData(2, {1, 2, 6, 7, 3, 5}, 255)),
                 trailer})});
    // Ten rows put rows 0 and 8 in the first pass, 4 in the second, 2 and 6 in the third and the
    // odd ones in the last. The codes expand to 21 pixels, one more than the image's 20: four
    // single ones, four pairs and three triples.
    streams->push_back(
        {"built-interlaced-rows.gif",
         Concat({GifHeader("GIF89a", 2, 10, 0x00, {}),
                 ImageBlock(0, 0, 2, 10, true, four,
                            ImageData(2, {4, 0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 12, 5}, 4)),
                 trailer})});
    // Each extension is 0x21, a label, sub-blocks that start with their length, and a zero. A
    // changed text needs its length byte changed too: 0x05 counts "hello", 0x0B the eleven letters
    // of "NETSCAPE2.0".
    const Bytes extensions = {
        0x21, 0xFE, 0x05, 'h',  'e',  'l',  'l',  'o',  0x00,  // comment
        0x21, 0x01, 0x0C, 0,    0,    0,    0,    8,    0,    8,
        0,    1,    1,    0,    1,    0x01, 'x',  0x00,  // plain text
        0x21, 0xFF, 0x0B, 'N',  'E',  'T',  'S',  'C',  'A',  'P',
        'E',  '2',  '.',  '0',  0x03, 0x01, 0x00, 0x00, 0x00,  // looping
        0x21, 0x2A, 0x02, 0x01, 0x02, 0x00,                    // unknown label
    };
    streams->push_back(
        {"built-extensions.gif",
         Concat({GifHeader("GIF89a", 2, 2, 0x00, four), extensions,
                 ImageBlock(0, 0, 2, 2, false, {}, ImageData(2, {4, 1, 2, 3, 0, 5}, 255)),
                 trailer})});
}

void AddCorpusStreams(SeedList* streams) {
    for (const std::string& name : CorpusFiles()) {
        Bytes bytes = ReadFileBytes(CorpusDir() + "/" + name);
        if (bytes.size() <= STREAM_SEED_LIMIT) streams->push_back({name, bytes});
    }
}

// The options go behind the payload, so the stream still begins at the input's first byte.
Bytes WithOptions(Bytes payload, const std::vector<uint8_t>& options) {
    payload.insert(payload.end(), options.begin(), options.end());
    return payload;
}

// DIB descriptions of the save target: the three depths either way up, with full and partial
// tables, each header field broken once, other bit counts, and real DIBs the loader returned.
void AddSaveSeeds(const SeedList& streams, SeedList* seeds) {
    // Writes the fields in the order ReadSaveInput takes them, words low byte first: 256 colours
    // become the bytes 0, 1. The last two fixed bytes choose entry 1 as the transparent colour and
    // no padding.
    auto describe = [](uint8_t shape, int width, int height, int colours, uint8_t odd) {
        Bytes b = {shape,
                   (uint8_t)width,
                   (uint8_t)(width >> 8),
                   (uint8_t)height,
                   (uint8_t)(height >> 8),
                   (uint8_t)colours,
                   (uint8_t)(colours >> 8),
                   odd,
                   1,
                   0};
        for (uint32_t rgb : Colours(colours)) {
            b.push_back((uint8_t)(rgb >> 16));
            b.push_back((uint8_t)(rgb >> 8));
            b.push_back((uint8_t)rgb);
        }
        // One byte per pixel at every depth, wrapping at 256; a picture of no width gets none.
        for (int i = 0; i < width * height; i++) b.push_back((uint8_t)(i * 7 + i / 5));
        return b;
    };
    // At 1 bit, a width of 33 needs a second 32-bit unit per row: (33 + 31) / 32 * 4 = 8 bytes.
    const int sizes[][2] = {{1, 1}, {7, 5}, {33, 9}, {0, 3}};
    // Each count meets each depth, so a 1-bit DIB also comes with 5, 16 and 256 colours.
    const int colourCounts[] = {2, 5, 16, 256};
    for (int depth = 0; depth < 3; depth++) {
        for (int flip = 0; flip < 2; flip++) {
            for (int colours : colourCounts) {
                for (const auto& size : sizes) {
                    uint8_t shape = (uint8_t)(depth | (flip ? SAVE_TOP_DOWN : 0));
                    char name[64];
                    snprintf(name, sizeof name, "dib-%d%s-%dx%d-%dcolours", depth,
                             flip ? "-topdown" : "", size[0], size[1], colours);
                    seeds->push_back({name, describe(shape, size[0], size[1], colours, 0)});
                }
            }
        }
    }
    const struct {
        const char* name;
        uint8_t shape;
        // Its meaning depends on the shape: the bit count where the depth bits are 3, the
        // compression value, the choice of header size, or a signed change of the block's length,
        // where 0xFF cuts one byte and 9 adds nine.
        uint8_t odd;
        // clang-format off
    } broken[] = {
        {"broken-full-table", 2 | SAVE_FULL_TABLE, 0},
        {"broken-header-12", 2 | SAVE_ODD_HEADER, 0},
        {"broken-header-124", 1 | SAVE_ODD_HEADER, 7},
        {"broken-compressed", 2 | SAVE_COMPRESSED, 1},
        {"broken-block-short", 1 | SAVE_ODD_BLOCK, 0xFF},
        {"broken-block-long", 0 | SAVE_ODD_BLOCK, 9},
        {"broken-bits-2", 3, 2},
        {"broken-bits-24", 3, 24},
        {"broken-bits-0", 3, 0},
    };
    // clang-format on
    for (const auto& b : broken) seeds->push_back({b.name, describe(b.shape, 9, 4, 16, b.odd)});
    for (const auto& stream : streams) {
        if (stream.second.size() > APPEND_SEED_LIMIT) continue;
        HGLOBAL block = MakeMemoryBlock(stream.second);
        HGLOBAL dib = _QVGifFileLoad(nullptr, block, 0, 1, 0, 0, 0);
        GlobalFree(block);
        // A stream whose first frame does not load gives no raw seed.
        if (!dib) continue;
        Bytes raw = ReadMemoryBlock(dib);
        GlobalFree(dib);
        // With this flag in front, ReadSaveInput takes all the bytes behind it as the DIB,
        // unchanged.
        raw.insert(raw.begin(), (uint8_t)SAVE_RAW);
        seeds->push_back({"raw-" + stream.first, raw});
        // A block cut inside its header, which the writer must refuse before reading a field.
        raw.resize(21);
        // The 21 bytes are the flag and the first 20 of the header's 40. The whole DIB was copied
        // into the list before the cut.
        seeds->push_back({"raw-cut-" + stream.first, raw});
    }
}

void AddAppendSeeds(const SeedList& streams, SeedList* seeds) {
    for (const auto& stream : streams) {
        if (stream.second.size() > APPEND_SEED_LIMIT) continue;
        // The same four-byte layout as the fault seeds below: kind, count less one, then two more
        // option bytes.
        seeds->push_back({stream.first, WithOptions(stream.second, {0, 0, 0x21, 7})});
    }
    // One of each fault early in the append of a short animation.
    Bytes animation;
    // The streams must already hold the written animation; without it the fault seeds would
    // consist of their options alone.
    for (const auto& stream : streams) {
        if (stream.first == "written-animation.gif") animation = stream.second;
    }
    for (int kind = FAULT_ALLOC; kind < FAULT_KINDS; kind++) {
        for (int count : {1, 4, 20}) {
            std::string name = "fault-" + std::to_string(kind) + "-at-" + std::to_string(count);
            // The count is stored less one, so 1, 4 and 20 become 0, 3 and 19.
            seeds->push_back(
                {name, WithOptions(animation, {(uint8_t)kind, (uint8_t)(count - 1), 0x42, 3})});
        }
    }
}

// Every operation with every fault kind, at two counts and for three file values. Unlike in the
// append seeds, the kind byte starts at 0 for kind 1, hence the loop's end one short of
// FAULT_KINDS and the kind + 1 in the name.
void AddFaultSeeds(SeedList* seeds) {
    for (int operation = 0; operation < FAULT_OPERATIONS; operation++) {
        for (int kind = 0; kind < FAULT_KINDS - 1; kind++) {
            for (int file : {0, 2, 4}) {
                for (int count : {1, 3}) {
                    char name[64];
                    snprintf(name, sizeof name, "op%d-fault%d-at-%d-file%d", operation, kind + 1,
                             count, file);
                    seeds->push_back({name,
                                      {(uint8_t)operation, (uint8_t)kind, (uint8_t)(count - 1),
                                       (uint8_t)file, 0x01}});
                }
            }
        }
    }
}

// Replaces the folder: whatever it held is deleted first, so seeds of an earlier run do not
// linger. Missing parent folders are made as well. Returns 1, or 0 if the folder cannot be made.
int WriteSeeds(const std::string& folder, const SeedList& seeds) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    std::filesystem::create_directories(folder, error);
    if (error) {
        fprintf(stderr, "cannot make %s: %s\n", folder.c_str(), error.message().c_str());
        return 0;
    }
    for (const auto& seed : seeds) WriteFileBytes(folder + "/" + seed.first, seed.second);
    printf("%s: %lu seeds\n", folder.c_str(), (unsigned long)seeds.size());
    return 1;
}

}  // namespace

// Returns 2 for a wrong command line and 1 when a folder cannot be made. Only the targets'
// sub-folders of FOLDER are replaced.
int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    std::string folder = argv[1];
    SeedList streams;
    AddWrittenStreams(&streams);
    AddBuiltStreams(&streams);
    AddCorpusStreams(&streams);
    SeedList save, append, fault;
    // The save and append seeds are derived from the streams, so the three calls that fill the
    // list come first.
    AddSaveSeeds(streams, &save);
    AddAppendSeeds(streams, &append);
    AddFaultSeeds(&fault);
    // The info, load and diff targets take a bare stream and share one list. The first folder that
    // fails stops the rest.
    int ok = WriteSeeds(folder + "/info", streams) && WriteSeeds(folder + "/load", streams) &&
             WriteSeeds(folder + "/diff", streams) &&
             WriteSeeds(folder + "/save", save) && WriteSeeds(folder + "/append", append) &&
             WriteSeeds(folder + "/fault", fault);
    return ok ? 0 : 1;
}
