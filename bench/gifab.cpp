// gifab: two builds of the plug-in side by side in one process, A and B, timed in turn on the
// same inputs, so that a change to the code is judged against the code before it in one run: for
// each input the median of the rounds' ratios of B's speed to A's, and whether both wrote the
// same bytes. Natively, and under Wine from the Windows build.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin_copy.h"

namespace {

const int EXIT_USAGE = 64;
const int DEFAULT_ROUNDS = 21;
// Goes per sample (every frame loaded, or frame 0 saved), so that a sample lasts about this long.
const double SAMPLE_SECONDS = 0.02;
// Non-null, so that no call opens the host's dialog.
const uint64_t PROGRESS_CONTEXT = 0x41422020;

const char USAGE[] =
    "usage: gifab A B [--rounds N] [--decode-only | --encode-only] FILE...\n"
    "  A and B are two builds of the plug-in (shared objects, or DLLs beside Ra10Der64A.dll);\n"
    "  each round times a sample of each, in turn, A first in even rounds and B first in odd "
    "ones;\n"
    "  prints for each file and call the median of B's speed over A's, and its quartiles\n";

struct Options {
    const char* paths[2] = {nullptr, nullptr};
    int rounds = DEFAULT_ROUNDS;
    int decode = 1;
    int encode = 1;
    std::vector<std::string> files;
};

int UsageError(const char* problem) {
    fprintf(stderr, "gifab: %s\n%s", problem, USAGE);
    return 0;
}

int ParseOptions(int argc, char** argv, Options* options) {
    int copies = 0;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--rounds" && i + 1 < argc) {
            options->rounds = atoi(argv[++i]);
            if (options->rounds < 1 || options->rounds > 1000) {
                return UsageError("--rounds takes a number from 1 to 1000");
            }
        } else if (arg == "--decode-only") {
            options->encode = 0;
        } else if (arg == "--encode-only") {
            options->decode = 0;
        } else if (arg.rfind("--", 0) == 0) {
            return UsageError(("unknown option " + arg).c_str());
        } else if (copies < 2) {
            options->paths[copies++] = argv[i];
        } else {
            options->files.push_back(arg);
        }
    }
    if (copies < 2 || options->files.empty()) return UsageError("two builds and a file are needed");
    if (!options->decode && !options->encode) return UsageError("nothing left to time");
    return 1;
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The bytes of a block, or empty.
std::vector<uint8_t> BytesOf(HGLOBAL block) {
    const uint8_t* bytes = block ? (const uint8_t*)GlobalLock(block) : nullptr;
    if (!bytes) return {};
    std::vector<uint8_t> copy(bytes, bytes + GlobalSize(block));
    GlobalUnlock(block);
    return copy;
}

// One input: its stream in a movable block, its frame count and interlace flag, and frame 0's
// DIB as copy A loads it, for the saves.
struct Input {
    std::string name;
    HGLOBAL stream;
    int frames;
    int interlaced;
    HGLOBAL dib;
};

int PrepareInput(const std::string& path, const PluginCopy& copy, Input* input) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    size_t slash = path.find_last_of("/\\");
    input->name = slash == std::string::npos ? path : path.substr(slash + 1);
    input->stream = bytes.empty() ? nullptr : GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    void* into = input->stream ? GlobalLock(input->stream) : nullptr;
    if (!into) {
        fprintf(stderr, "gifab: cannot read %s\n", path.c_str());
        return 0;
    }
    memcpy(into, bytes.data(), bytes.size());
    GlobalUnlock(input->stream);
    uint8_t info[GIF_INFO_RECORD_SIZE] = {};
    if (!copy.info(nullptr, input->stream, 0, info)) {
        fprintf(stderr, "gifab: %s is not a stream A measures\n", path.c_str());
        return 0;
    }
    uint16_t frames, interlaced;
    memcpy(&frames, info + GIF_INFO_IMAGE_COUNT, sizeof frames);
    memcpy(&interlaced, info + GIF_INFO_INTERLACE_FLAG, sizeof interlaced);
    input->frames = frames;
    input->interlaced = interlaced;
    input->dib = copy.load(nullptr, input->stream, 0, PROGRESS_CONTEXT, 0, 0, 0);
    if (!input->dib) {
        fprintf(stderr, "gifab: A cannot load %s\n", path.c_str());
        return 0;
    }
    return 1;
}

// One call of the timed kind, for frame (loads) or frame 0 (the save): what it wrote, which
// passes to the caller, or null when it failed.
HGLOBAL CallOnce(const PluginCopy& copy, const Input& input, int decode, int frame) {
    if (decode) return copy.load(nullptr, input.stream, frame, PROGRESS_CONTEXT, 0, 0, 0);
    HGLOBAL out = nullptr;
    if (!copy.save(nullptr, input.dib, &out, input.interlaced, 0, 0, 0, 0, 0, 0, "",
                   PROGRESS_CONTEXT, 0, 0, 0)) {
        if (out) GlobalFree(out);
        return nullptr;
    }
    return out;
}

// Calls of the timed kind in one go: every frame loaded, or frame 0 saved.
int CallsPerGo(const Input& input, int decode) { return decode ? input.frames : 1; }

// What one go writes, one block after another; empty when a call fails.
std::vector<uint8_t> WrittenBytes(const PluginCopy& copy, const Input& input, int decode) {
    std::vector<uint8_t> written;
    for (int i = 0; i < CallsPerGo(input, decode); i++) {
        HGLOBAL out = CallOnce(copy, input, decode, i);
        if (!out) return {};
        std::vector<uint8_t> bytes = BytesOf(out);
        written.insert(written.end(), bytes.begin(), bytes.end());
        GlobalFree(out);
    }
    return written;
}

// Seconds for goes goes.
double TimeGoes(const PluginCopy& copy, const Input& input, int decode, int goes) {
    double start = Now();
    for (int g = 0; g < goes; g++) {
        for (int i = 0; i < CallsPerGo(input, decode); i++) {
            HGLOBAL out = CallOnce(copy, input, decode, i);
            if (out) GlobalFree(out);
        }
    }
    return Now() - start;
}

// Times the two copies in turn and prints the input's row for the call.
void CompareCall(const PluginCopy* copies, const Input& input, int decode, int rounds) {
    int same = WrittenBytes(copies[0], input, decode) == WrittenBytes(copies[1], input, decode);
    double once = std::max(TimeGoes(copies[0], input, decode, 1), 1e-6);
    int goes = std::max(1, (int)(SAMPLE_SECONDS / once));
    std::vector<double> ratios;
    for (int r = 0; r < rounds; r++) {
        double seconds[2];
        for (int turn = 0; turn < 2; turn++) {
            int which = (r % 2 == 0) ? turn : 1 - turn;
            seconds[which] = TimeGoes(copies[which], input, decode, goes);
        }
        ratios.push_back(seconds[0] / seconds[1]);
    }
    std::sort(ratios.begin(), ratios.end());
    auto percent = [](double ratio) { return (ratio - 1) * 100; };
    printf("| %s | %s | %+.1f%% | %+.1f%% to %+.1f%% | %s |\n", input.name.c_str(),
           decode ? "load" : "save", percent(ratios[ratios.size() / 2]),
           percent(ratios[ratios.size() / 4]), percent(ratios[ratios.size() * 3 / 4]),
           same ? "yes" : "NO");
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) return EXIT_USAGE;
    PluginCopy copies[2];
    for (int i = 0; i < 2; i++) {
        if (!OpenPluginCopy(options.paths[i], &copies[i])) return 1;
    }
    printf("A %s, B %s; %d rounds, medians of B's speed over A's\n\n", options.paths[0],
           options.paths[1], options.rounds);
    printf("| input | call | B over A | quartiles | same bytes |\n|---|---|---|---|---|\n");
    int failed = 0;
    for (const std::string& path : options.files) {
        Input input = {};
        if (PrepareInput(path, copies[0], &input)) {
            if (options.decode) CompareCall(copies, input, 1, options.rounds);
            if (options.encode) CompareCall(copies, input, 0, options.rounds);
        } else {
            failed = 1;
        }
        if (input.dib) GlobalFree(input.dib);
        if (input.stream) GlobalFree(input.stream);
    }
    return failed;
}
