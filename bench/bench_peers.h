// The benchmark's inputs and the calls it times: the plug-in through its exported entry points;
// giflib, stb_image and Wuffs decoding every frame of an input from memory; giflib and cgif
// encoding every frame of it to memory. Each call returns 1 on success, 0 on failure.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "win_services.h"

// One frame as both encoders take it: the plug-in its DIB, giflib the same indices and palette.
struct BenchFrame {
    HGLOBAL dib;                    // what the plug-in loaded for this frame; the input owns it
    uint32_t dibBytes;              // GlobalSize of the DIB
    int dibBits;                    // 1, 4 or 8
    int width, height;
    int interlaced;                 // as the frame was stored; both encoders write it the same way
    int transparentIndex;           // the stored frame's transparent index, or -1
    std::vector<uint8_t> indices;   // top row first, one byte per pixel
    std::vector<uint8_t> palette;   // red, green, blue per entry
    int paletteBits;                // the palette holds 2^paletteBits entries, zeros past the DIB's
};

struct BenchInput {
    std::string name;
    std::vector<uint8_t> stream;    // the file's bytes, for giflib and stb_image
    HGLOBAL streamBlock;            // the same bytes in a global block, for the plug-in
    std::vector<BenchFrame> frames;
    uint64_t pixels;                // summed over the frames
};

// Reads the file, loads every frame with the plug-in (untimed) and checks that giflib decodes the
// same indices. 0 with a reason in *problem when the input cannot be used.
int PrepareBenchInput(const std::string& name, const std::string& path, BenchInput* input,
                      std::string* problem);
void ReleaseBenchInput(BenchInput* input);

// Whether Wuffs decodes the same frames to the same indices as the plug-in: 1, or 0 with the
// reason in *problem.
int CheckWuffs(const BenchInput* input, std::string* problem);

// Encodes frame 0 with the plug-in, giflib and cgif and reads each back with giflib: 1 when all
// give the frame's indices, else 0 with the reason in *problem.
int CheckEncoders(const BenchInput* input, std::string* problem);

typedef int (*BenchCall)(const BenchInput* input);

int DecodeWithPlugin(const BenchInput* input);
int DecodeWithGiflib(const BenchInput* input);
int DecodeWithStb(const BenchInput* input);
int DecodeWithWuffs(const BenchInput* input);
int EncodeWithPlugin(const BenchInput* input);
int EncodeWithGiflib(const BenchInput* input);
int EncodeWithCgif(const BenchInput* input);

// The progress context every plug-in call passes: non-null, so that no dialog is opened.
extern const uint64_t BENCH_PROGRESS_CONTEXT;
