// The benchmark's inputs, its peers and the calls it times: the plug-in through its exported entry
// points and Wuffs in every build (bench_peers.cpp); giflib, stb_image and cgif where their
// libraries are (bench_library_peers.cpp). Each call returns 1 on success, 0 on failure.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "win_services.h"

// One frame as the encoders take it: the plug-in its DIB, the others the same indices and palette.
struct BenchFrame {
    HGLOBAL dib;        // what the plug-in loaded for this frame; the input owns it
    uint32_t dibBytes;  // GlobalSize of the DIB
    int dibBits;        // 1, 4 or 8
    int width, height;
    int interlaced;                // as the frame was stored; every encoder writes it the same way
    int transparentIndex;          // the stored frame's transparent index, or -1
    std::vector<uint8_t> indices;  // top row first, one byte per pixel
    std::vector<uint8_t> palette;  // red, green, blue per entry
    int paletteBits;               // the palette holds 2^paletteBits entries, zeros past the DIB's
};

struct BenchInput {
    std::string name;
    std::vector<uint8_t> stream;  // the file's bytes, for the other decoders
    HGLOBAL streamBlock;          // the same bytes in a global block, for the plug-in
    uint8_t* wuffsBlock;          // the one block the reusing Wuffs peer decodes every frame into
    std::vector<BenchFrame> frames;
    uint64_t pixels;  // summed over the frames
};

typedef int (*BenchCall)(const BenchInput* input);

struct PeerKind {
    const char* name;    // as printed
    const char* option;  // as --peer takes it
    BenchCall decode;    // null when the peer has no decoder
    BenchCall encode;    // null when the peer has no encoder
};

// The plug-in and Wuffs, fresh block and reused block, in every build.
const int BUILT_IN_PEER_COUNT = 3;
extern const PeerKind BUILT_IN_PEERS[BUILT_IN_PEER_COUNT];
// giflib, stb_image and cgif where they are built, else none.
std::vector<PeerKind> LibraryPeers();

// Reads the file, loads every frame with the plug-in (untimed) and checks that giflib, where it is
// built, decodes the same indices. 0 with a reason in *problem when the input cannot be used.
int PrepareBenchInput(const std::string& name, const std::string& path, BenchInput* input,
                      std::string* problem);
void ReleaseBenchInput(BenchInput* input);

// Whether Wuffs decodes the same frames to the same indices as the plug-in: 1, or 0 with the
// reason in *problem.
int CheckWuffs(const BenchInput* input, std::string* problem);

// Encodes frame 0 with every encoder built and reads each stream back with Wuffs: 1 when all give
// the frame's indices, else 0 with the reason in *problem.
int CheckEncoders(const BenchInput* input, std::string* problem);

// Whether a decoder's indices of a frame (count of them) are the plug-in's. A pixel at the
// transparent index is left out: the plug-in shows there what the frame is composed onto.
int SameAsPluginRow(const uint8_t* decoded, const uint8_t* plugin, size_t count, int transparent);
// Whether Wuffs decodes the stream as one image with exactly the frame's indices.
int ReadsBackAs(const uint8_t* bytes, size_t size, const BenchFrame* frame);

// The checks of the library peers' build: giflib's decoding of the input, giflib's and cgif's
// encoding of the frame; 1 where there are no such peers.
int CheckLibraryDecoders(const BenchInput* input, std::string* problem);
int CheckLibraryEncoders(const BenchFrame* frame, std::string* problem);

// What a load and a Wuffs decode allocate, apart from their work: a load's zero-filled global
// blocks for the stream (and its padding) and the DIB, a Wuffs decode's zeroed block; each page of
// them written once, then freed, for every frame. Their time is what the first touch of fresh
// memory costs each call.
const size_t LOAD_SOURCE_PADDING = 10;
int TouchLoadBlocks(const BenchInput* input);
int TouchWuffsBlock(const BenchInput* input);

// The progress context every plug-in call passes: non-null, so that no dialog is opened.
extern const uint64_t BENCH_PROGRESS_CONTEXT;
