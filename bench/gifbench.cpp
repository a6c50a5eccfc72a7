// gifbench: decode and encode speed of the plug-in beside giflib, stb_image, Wuffs and cgif,
// medians of rounds with the peers' order rotated each round, the global memory one load and one
// save hold at their peak, and time per pixel at three sizes. Prints Markdown tables;
// scripts/bench.sh runs it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_machine.h"
#include "bench_peers.h"
#include "gifplugin.h"
#include "host_controls.h"
#include "ws_controls.h"

namespace {

const int EXIT_USAGE = 64;
const int DEFAULT_ROUNDS = 9;
// A sample repeats a call until it has run this long, so that short calls are not timed alone.
const double MIN_SAMPLE_SECONDS = 0.01;
// The slack the memory goals allow.
const uint64_t LOAD_SLACK = 64 * 1024;
const uint64_t SAVE_SLACK = 1024 * 1024;
const double NOT_RUN = -1;
const double FAILED = -2;

const char USAGE[] =
    "usage: gifbench --images DIR [--rounds N] [--input NAME]... [--peer NAME]...\n"
    "                [--decode-only | --encode-only] [--no-memory]\n"
    "inputs: photo256 dither256 c16 c2 harvesters interlaced anim100 flat48 blocks64\n"
    "        pillow-test-colors imagegif-interlaced mdx-issue201-xmp-comment imagegif-bench-test\n"
    "        photo256-1mp photo256-4mp\n"
    "        (the time-per-pixel table needs photo256-1mp, photo256-4mp and photo256)\n"
    "peers: ";

enum InputTable { SPEED_TABLE, SCALING_ONLY };

struct InputKind {
    const char* name;
    const char* file;
    InputTable table;
    int scalingStep;  // its column in the time-per-pixel table, from 1; 0 when not in it
};

const InputKind INPUTS[] = {
    {"photo256", "photo256.gif", SPEED_TABLE, 3},
    {"dither256", "dither256.gif", SPEED_TABLE, 0},
    {"c16", "c16.gif", SPEED_TABLE, 0},
    {"c2", "c2.gif", SPEED_TABLE, 0},
    {"harvesters", "wuffs-harvesters.gif", SPEED_TABLE, 0},
    {"interlaced", "interlaced256.gif", SPEED_TABLE, 0},
    {"anim100", "anim100.gif", SPEED_TABLE, 0},
    // Graphics: flat colours and long runs, where each code carries many pixels.
    {"flat48", "flat48.gif", SPEED_TABLE, 0},
    {"blocks64", "blocks64.gif", SPEED_TABLE, 0},
    {"pillow-test-colors", "pillow-test-colors.gif", SPEED_TABLE, 0},
    {"imagegif-interlaced", "imagegif-interlaced.gif", SPEED_TABLE, 0},
    {"mdx-issue201-xmp-comment", "mdx-issue201-xmp-comment.gif", SPEED_TABLE, 0},
    {"imagegif-bench-test", "imagegif-bench-test.gif", SPEED_TABLE, 0},
    {"photo256-1mp", "photo256-1mp.gif", SCALING_ONLY, 1},
    {"photo256-4mp", "photo256-4mp.gif", SCALING_ONLY, 2},
};
const int INPUT_COUNT = (int)(sizeof INPUTS / sizeof INPUTS[0]);
const int SCALING_STEPS = 3;

// More than the built-in and library peers together.
const int MAX_PEERS = 8;
// The first-touch calls, timed as peers are: the blocks of a load and of a Wuffs decode.
const int TOUCH_LOAD = 0;
const int TOUCH_WUFFS = 1;

// A column of speed ratios: every peer beside one other, when that one is timed.
struct RatioColumn {
    const char* title;
    bool encode;
    const char* peer;  // its name as printed
};
// Wuffs twice: into a fresh zeroed block per frame, as the plug-in's DIB is, and into one block
// kept from call to call, the stricter view, whose pages are mapped before the call.
const RatioColumn DECODE_RATIOS[] = {
    {"decode vs giflib", false, "giflib"},
    {"decode vs Wuffs", false, "Wuffs"},
    {"decode vs Wuffs reused block", false, "Wuffs, reused block"}};
const RatioColumn ENCODE_RATIOS[] = {{"encode vs giflib", true, "giflib"},
                                     {"encode vs cgif", true, "cgif"}};

struct Options {
    std::string imagesDir;
    int rounds = DEFAULT_ROUNDS;
    std::vector<PeerKind> known;  // every peer this build has
    std::vector<int> inputs;      // indices into INPUTS
    std::vector<int> peers;       // indices into known, in its order
    bool decode = true;
    bool encode = true;
    bool memory = true;
};

// What one load and one save held in global memory beyond what the caller held before.
struct MemoryUse {
    int measured;
    uint64_t streamBytes, dibBytes, rowBytes, loadPeak, loadGoal;
    uint64_t outBytes, savePeak, saveGoal;
};

struct InputResult {
    const InputKind* kind;
    std::string problem;  // why the input was skipped, or a warning
    bool skipped;
    int dibBits;
    int frameCount;
    double megapixels;
    double pixelsPerByte;             // over the whole stream: how much each byte of it carries
    double decodeSeconds[MAX_PEERS];  // medians per call, by index into known; NOT_RUN or FAILED
    double encodeSeconds[MAX_PEERS];
    double touchSeconds[MAX_PEERS];  // TOUCH_LOAD and TOUCH_WUFFS; NOT_RUN or FAILED
    double decodeFaults[MAX_PEERS];  // page faults per decode call, by index into known; NOT_RUN
    MemoryUse memory;
};

// The usage text, ending with the peers this build has.
void PrintUsage(FILE* out, const Options& options) {
    fputs(USAGE, out);
    for (const PeerKind& peer : options.known) fprintf(out, " %s", peer.option);
    fputs("\n", out);
}

int UsageError(const std::string& message, const Options& options) {
    fprintf(stderr, "gifbench: %s\n", message.c_str());
    PrintUsage(stderr, options);
    return EXIT_USAGE;
}

int FindByName(const std::string& name, const std::vector<PeerKind>* peers) {
    int count = peers ? (int)peers->size() : INPUT_COUNT;
    for (int i = 0; i < count; i++) {
        if (name == (peers ? (*peers)[i].option : INPUTS[i].name)) return i;
    }
    return -1;
}

// 0 when the arguments are good, -1 after --help, else the exit status of a usage error.
int ParseArguments(int argc, char** argv, Options* options) {
    int peerCount = (int)options->known.size();
    std::vector<bool> inputChosen(INPUT_COUNT, false), peerChosen(peerCount, false);
    bool anyInput = false, anyPeer = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        std::string value = i + 1 < argc ? argv[i + 1] : "";
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout, *options);
            return -1;
        } else if (arg == "--decode-only") {
            options->encode = false;
        } else if (arg == "--encode-only") {
            options->decode = false;
        } else if (arg == "--no-memory") {
            options->memory = false;
        } else if (i + 1 >= argc) {
            return UsageError("unknown option or missing value: " + arg, *options);
        } else if (arg == "--images") {
            options->imagesDir = value;
            i++;
        } else if (arg == "--rounds") {
            char* end = nullptr;
            long rounds = strtol(value.c_str(), &end, 10);
            if (!*value.c_str() || *end || rounds < 1 || rounds > 1000) {
                return UsageError("--rounds takes a number from 1 to 1000", *options);
            }
            options->rounds = (int)rounds;
            i++;
        } else if (arg == "--input" || arg == "--peer") {
            bool peer = arg == "--peer";
            int found = FindByName(value, peer ? &options->known : nullptr);
            if (found < 0) {
                return UsageError("unknown " + arg.substr(2) + " '" + value + "'", *options);
            }
            (peer ? peerChosen : inputChosen)[found] = true;
            (peer ? anyPeer : anyInput) = true;
            i++;
        } else {
            return UsageError("unknown option " + arg, *options);
        }
    }
    if (options->imagesDir.empty()) return UsageError("--images DIR is needed", *options);
    if (!options->decode && !options->encode) return UsageError("nothing left to time", *options);
    for (int i = 0; i < INPUT_COUNT; i++) {
        if (!anyInput || inputChosen[i]) options->inputs.push_back(i);
    }
    for (int i = 0; i < peerCount; i++) {
        if (!anyPeer || peerChosen[i]) options->peers.push_back(i);
    }
    return 0;
}

double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Seconds per call, repeating the call until the sample has lasted MIN_SAMPLE_SECONDS; FAILED
// when a call fails.
double TimeSample(BenchCall call, const BenchInput* input) {
    int calls = 0;
    double start = Now(), elapsed;
    do {
        if (!call(input)) return FAILED;
        calls++;
        elapsed = Now() - start;
    } while (elapsed < MIN_SAMPLE_SECONDS);
    return elapsed / calls;
}

double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    size_t n = samples.size();
    return n % 2 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

// The median seconds per call of each peer's call (null calls are NOT_RUN). Each round runs every
// peer once, starting one peer further on than the round before, so that no peer always runs
// first or right after the same neighbour.
void TimePeers(const BenchCall calls[MAX_PEERS], const BenchInput* input, int rounds,
               double seconds[MAX_PEERS]) {
    std::vector<int> running;
    for (int p = 0; p < MAX_PEERS; p++) {
        seconds[p] = NOT_RUN;
        // One untimed call first: its page faults and cold caches are no part of the speed.
        if (calls[p]) {
            if (calls[p](input))
                running.push_back(p);
            else
                seconds[p] = FAILED;
        }
    }
    std::vector<std::vector<double>> samples(MAX_PEERS);
    int n = (int)running.size();
    for (int round = 0; round < rounds; round++) {
        for (int k = 0; k < n; k++) {
            int p = running[(round + k) % n];
            if (seconds[p] == FAILED) continue;
            double sample = TimeSample(calls[p], input);
            if (sample == FAILED)
                seconds[p] = FAILED;
            else
                samples[p].push_back(sample);
        }
    }
    for (int p : running) {
        if (seconds[p] != FAILED) seconds[p] = Median(samples[p]);
    }
}

// One load of the last frame (the one whose call walks the whole stream) and one save of frame 0,
// each measured from the live bytes before it to the highest they reached during it.
void MeasureMemory(const BenchInput* input, MemoryUse* use) {
    *use = MemoryUse{};
    if (!WS_HAVE_COUNTERS) return;
    const BenchFrame& last = input->frames.back();
    use->streamBytes = input->stream.size();
    use->rowBytes = (uint64_t)last.width;
    uint64_t before = CountLiveGlobalBytes();
    ResetGlobalPeak();
    HGLOBAL dib = _QVGifFileLoad(nullptr, input->streamBlock, (int32_t)input->frames.size() - 1,
                                 BENCH_PROGRESS_CONTEXT, 0, 0, 0);
    use->loadPeak = PeakGlobalBytes() - before;
    if (!dib) return;
    use->dibBytes = GlobalSize(dib);
    GlobalFree(dib);
    // None of the inputs composes, so there is no canvas beside the DIB.
    use->loadGoal =
        use->streamBytes + LOAD_SOURCE_PADDING + use->dibBytes + use->rowBytes + LOAD_SLACK;

    const BenchFrame& first = input->frames[0];
    HGLOBAL out = nullptr;
    before = CountLiveGlobalBytes();
    ResetGlobalPeak();
    int saved = _QVGifFileSave(nullptr, first.dib, &out, first.interlaced, 0, 0, 0, 0, 0, 0, "",
                               BENCH_PROGRESS_CONTEXT, 0, 0, 0);
    use->savePeak = PeakGlobalBytes() - before;
    if (!saved || !out) return;
    use->outBytes = GlobalSize(out);
    GlobalFree(out);
    use->saveGoal = use->outBytes + SAVE_SLACK;
    use->measured = 1;
}

// The page faults one call takes, over calls that last about FAULT_COUNT_SECONDS after one that
// is not counted: in the steady state the timing saw, which memory the call maps anew each time.
// NOT_RUN where the system gives no count, FAILED when a call fails.
const double FAULT_COUNT_SECONDS = 0.05;
const int MAX_FAULT_COUNT_CALLS = 100;
double CountDecodeFaults(BenchCall call, const BenchInput* input, double secondsPerCall) {
    if (CountPageFaults() < 0) return NOT_RUN;
    int calls = (int)(FAULT_COUNT_SECONDS / secondsPerCall);
    calls = calls < 3 ? 3 : calls > MAX_FAULT_COUNT_CALLS ? MAX_FAULT_COUNT_CALLS : calls;
    if (!call(input)) return FAILED;
    long before = CountPageFaults();
    for (int i = 0; i < calls; i++) {
        if (!call(input)) return FAILED;
    }
    return (double)(CountPageFaults() - before) / calls;
}

void MeasureInput(const InputKind* kind, const Options& options, InputResult* result) {
    *result = InputResult{};
    result->kind = kind;
    BenchInput input = {};
    std::string path = options.imagesDir + "/" + kind->file;
    if (!PrepareBenchInput(kind->name, path, &input, &result->problem)) {
        result->skipped = true;
        ReleaseBenchInput(&input);
        return;
    }
    result->dibBits = input.frames[0].dibBits;
    result->frameCount = (int)input.frames.size();
    result->megapixels = (double)input.pixels / 1e6;
    result->pixelsPerByte = (double)input.pixels / (double)input.stream.size();
    if (options.encode) CheckEncoders(&input, &result->problem);
    if (options.memory) MeasureMemory(&input, &result->memory);

    BenchCall decodes[MAX_PEERS] = {}, encodes[MAX_PEERS] = {};
    for (int p : options.peers) {
        if (options.decode) decodes[p] = options.known[p].decode;
        if (options.encode) encodes[p] = options.known[p].encode;
    }
    // A peer that decodes other indices is not timed: its speed would compare different work.
    int wuffs = FindByName("wuffs", &options.known);
    int wuffsReused = FindByName("wuffs-reused", &options.known);
    std::string wuffsProblem;
    if ((decodes[wuffs] || decodes[wuffsReused]) && !CheckWuffs(&input, &wuffsProblem)) {
        decodes[wuffs] = nullptr;
        decodes[wuffsReused] = nullptr;
        result->problem += (result->problem.empty() ? "" : "; ") + wuffsProblem;
    }
    TimePeers(decodes, &input, options.rounds, result->decodeSeconds);
    BenchCall touches[MAX_PEERS] = {};
    if (options.decode) {
        touches[TOUCH_LOAD] = TouchLoadBlocks;
        touches[TOUCH_WUFFS] = TouchWuffsBlock;
    }
    TimePeers(touches, &input, options.rounds, result->touchSeconds);
    for (int p = 0; p < MAX_PEERS; p++) {
        result->decodeFaults[p] = NOT_RUN;
        if (decodes[p] && result->decodeSeconds[p] >= 0) {
            result->decodeFaults[p] =
                CountDecodeFaults(decodes[p], &input, result->decodeSeconds[p]);
        }
    }
    TimePeers(encodes, &input, options.rounds, result->encodeSeconds);
    ReleaseBenchInput(&input);
}

// The value with so many decimals.
std::string Fixed(double value, int decimals) {
    char text[64];
    snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Mpix/s, or what stands in its place when the peer was not timed.
std::string FormatSpeed(double seconds, double megapixels) {
    if (seconds == FAILED) return "failed";
    if (seconds == NOT_RUN) return "—";
    return Fixed(megapixels / seconds, 1);
}

// How many times faster than the other peer: its seconds over these.
std::string FormatRatio(double seconds, double otherSeconds) {
    if (seconds < 0 || otherSeconds < 0) return "—";
    return Fixed(otherSeconds / seconds, 2) + "×";
}

// The 1, 5 and 15 minute load averages: how busy the machine was around the run.
std::string FormatLoadAverage() {
    double loads[3] = {0, 0, 0};
    FILE* file = fopen(LOAD_AVERAGE_PATH, "r");
    int read = file ? fscanf(file, "%lf %lf %lf", &loads[0], &loads[1], &loads[2]) : 0;
    if (file) fclose(file);
    if (read != 3) return "?";
    char text[64];
    snprintf(text, sizeof text, "%.2f %.2f %.2f", loads[0], loads[1], loads[2]);
    return text;
}

void PrintMachine(const Options& options) {
    MachineFacts facts;
    ReadMachineFacts(&facts);
    printf("machine: %s, %ld CPUs online, %s; load average %s\n",
           facts.model.empty() ? "?" : facts.model.c_str(), facts.cpusOnline, facts.system.c_str(),
           FormatLoadAverage().c_str());
    if (facts.cpusAllowed == 1)
        printf("pinned to CPU %d; ", facts.cpu);
    else
        printf("NOT pinned (%d CPUs allowed; run it under taskset -c N); ", facts.cpusAllowed);
    printf("medians of %d rounds, peers rotated each round, each sample at least %.0f ms\n\n",
           options.rounds, MIN_SAMPLE_SECONDS * 1000);
}

// Adds the column when its peer was chosen and times that direction.
void AddRatioColumn(const RatioColumn* column, const Options& options,
                    std::vector<std::pair<const RatioColumn*, int>>* columns) {
    if (column->encode ? !options.encode : !options.decode) return;
    for (int p : options.peers) {
        const PeerKind& peer = options.known[p];
        if (strcmp(peer.name, column->peer) == 0 && (column->encode ? peer.encode : peer.decode)) {
            columns->push_back({column, p});
        }
    }
}

void PrintSpeedTable(const std::vector<InputResult>& results, const Options& options) {
    bool any = false;
    for (const InputResult& result : results)
        any |= !result.skipped && result.kind->table == SPEED_TABLE;
    if (!any) return;
    // The ratio columns of the peers that were chosen, each with the index of the peer it
    // compares with.
    std::vector<std::pair<const RatioColumn*, int>> decodeRatios, encodeRatios;
    for (const RatioColumn& column : DECODE_RATIOS) AddRatioColumn(&column, options, &decodeRatios);
    for (const RatioColumn& column : ENCODE_RATIOS) AddRatioColumn(&column, options, &encodeRatios);
    std::string header = "| input | DIB | Mpix | pixels per stream byte | peer | decode Mpix/s |";
    for (const auto& column : decodeRatios) header += std::string(" ") + column.first->title + " |";
    header += " encode Mpix/s |";
    for (const auto& column : encodeRatios) header += std::string(" ") + column.first->title + " |";
    printf("%s\n|", header.c_str());
    for (size_t i = 0; i < 7 + decodeRatios.size() + encodeRatios.size(); i++) printf("---|");
    printf("\n");
    for (const InputResult& result : results) {
        if (result.skipped || result.kind->table != SPEED_TABLE) continue;
        std::string dib = std::to_string(result.dibBits) + "-bit";
        if (result.frameCount > 1) dib += " ×" + std::to_string(result.frameCount);
        for (int p : options.peers) {
            std::string row = "| " + std::string(result.kind->name) + " | " + dib + " | " +
                              Fixed(result.megapixels, 1) + " | " + Fixed(result.pixelsPerByte, 1) +
                              " | " + options.known[p].name + " | " +
                              FormatSpeed(result.decodeSeconds[p], result.megapixels) + " |";
            for (const auto& column : decodeRatios) {
                row += " " +
                       FormatRatio(result.decodeSeconds[p], result.decodeSeconds[column.second]) +
                       " |";
            }
            row += " " + FormatSpeed(result.encodeSeconds[p], result.megapixels) + " |";
            for (const auto& column : encodeRatios) {
                row += " " +
                       FormatRatio(result.encodeSeconds[p], result.encodeSeconds[column.second]) +
                       " |";
            }
            printf("%s\n", row.c_str());
        }
    }
    printf("\n");
}

// Milliseconds per Mpix at each size: a flat row is time linear in pixels.
void PrintScalingTable(const std::vector<InputResult>& results, const Options& options) {
    const InputResult* steps[SCALING_STEPS] = {};
    int found = 0;
    for (const InputResult& result : results) {
        if (!result.skipped && result.kind->scalingStep) {
            steps[result.kind->scalingStep - 1] = &result;
            found++;
        }
    }
    if (found < 2) return;
    printf("| peer | call |");
    for (const InputResult* step : steps) {
        if (step) printf(" %s (%.0f Mpix) ms/Mpix |", step->kind->name, step->megapixels);
    }
    printf(" largest vs smallest |\n|---|---|");
    for (const InputResult* step : steps) {
        if (step) printf("---|");
    }
    printf("---|\n");
    for (int p : options.peers) {
        for (int encode = 0; encode < 2; encode++) {
            std::string row;
            double first = NOT_RUN, last = NOT_RUN;
            for (const InputResult* step : steps) {
                if (!step) continue;
                double seconds = encode ? step->encodeSeconds[p] : step->decodeSeconds[p];
                if (seconds < 0) {
                    row += " — |";
                    first = FAILED;
                    continue;
                }
                double perMpix = seconds * 1000 / step->megapixels;
                if (first == NOT_RUN) first = perMpix;
                last = perMpix;
                row += " " + Fixed(perMpix, 2) + " |";
            }
            if (first < 0) continue;
            printf("| %s | %s |%s %s |\n", options.known[p].name, encode ? "encode" : "decode",
                   row.c_str(), (Fixed(last / first, 2) + "×").c_str());
        }
    }
    printf("\n");
}

// How much of a decode is the first touch of the memory it allocates, the plug-in's and Wuffs'.
std::string FormatFaults(double faults) {
    if (faults == FAILED) return "failed";
    if (faults < 0) return "—";
    return Fixed(faults, 1);
}

void PrintTouchTable(const std::vector<InputResult>& results, const Options& options) {
    int plugin = FindByName("plugin", &options.known), wuffs = FindByName("wuffs", &options.known);
    int reused = FindByName("wuffs-reused", &options.known);
    printf(
        "the first touch of fresh memory: a load's zero-filled global blocks (stream + %llu"
        " bytes, the DIB) and a Wuffs decode's zeroed block (its palette and the screen),"
        " allocated, each page written once and freed, for every frame; ms per call; and the"
        " page faults each call takes in the steady state of the timing (the pages it maps"
        " anew), the plug-in's load, Wuffs' decode into a fresh block and into the reused"
        " one\n\n",
        (unsigned long long)LOAD_SOURCE_PADDING);
    printf(
        "| input | plug-in load ms | its blocks ms | share | its faults | Wuffs decode ms |"
        " its block ms | share | its faults | reused-block faults |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n");
    for (const InputResult& result : results) {
        if (result.skipped || result.touchSeconds[TOUCH_LOAD] < 0) continue;
        std::string row = "| " + std::string(result.kind->name) + " |";
        const int calls[2][2] = {{plugin, TOUCH_LOAD}, {wuffs, TOUCH_WUFFS}};
        for (const auto& call : calls) {
            double seconds = result.decodeSeconds[call[0]];
            double touch = result.touchSeconds[call[1]];
            row += seconds < 0 ? " — |" : " " + Fixed(seconds * 1000, 2) + " |";
            row += touch < 0 ? " — |" : " " + Fixed(touch * 1000, 2) + " |";
            row +=
                seconds < 0 || touch < 0 ? " — |" : " " + Fixed(100 * touch / seconds, 0) + "% |";
            row += " " + FormatFaults(result.decodeFaults[call[0]]) + " |";
        }
        row += " " + FormatFaults(result.decodeFaults[reused]) + " |";
        printf("%s\n", row.c_str());
    }
    printf("\n");
}

void PrintMemoryTable(const std::vector<InputResult>& results) {
    printf(
        "global memory beyond the caller's blocks during one load (of the last frame) and one save"
        " (of frame 0); load goal: stream + %llu + DIB + one row (width"
        " bytes) + %llu KiB; save goal: output + %llu KiB\n\n",
        (unsigned long long)LOAD_SOURCE_PADDING, (unsigned long long)(LOAD_SLACK / 1024),
        (unsigned long long)(SAVE_SLACK / 1024));
    printf("| input | call | stream bytes | DIB bytes | peak bytes | goal bytes | within goal |\n");
    printf("|---|---|---|---|---|---|---|\n");
    for (const InputResult& result : results) {
        const MemoryUse& use = result.memory;
        if (result.skipped || !use.measured) continue;
        printf("| %s | load | %llu | %llu | %llu | %llu | %s |\n", result.kind->name,
               (unsigned long long)use.streamBytes, (unsigned long long)use.dibBytes,
               (unsigned long long)use.loadPeak, (unsigned long long)use.loadGoal,
               use.loadPeak <= use.loadGoal ? "yes" : "no");
        printf("| %s | save | %llu (output) | %llu | %llu | %llu | %s |\n", result.kind->name,
               (unsigned long long)use.outBytes, (unsigned long long)use.dibBytes,
               (unsigned long long)use.savePeak, (unsigned long long)use.saveGoal,
               use.savePeak <= use.saveGoal ? "yes" : "no");
    }
    printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    options.known.assign(BUILT_IN_PEERS, BUILT_IN_PEERS + BUILT_IN_PEER_COUNT);
    for (const PeerKind& peer : LibraryPeers()) options.known.push_back(peer);
    if (int usage = ParseArguments(argc, argv, &options)) return usage < 0 ? 0 : usage;
    ResetHostControls();
    if (!WS_HAVE_COUNTERS) options.memory = false;
    PrintMachine(options);

    std::vector<InputResult> results(options.inputs.size());
    for (size_t i = 0; i < options.inputs.size(); i++) {
        const InputKind* kind = &INPUTS[options.inputs[i]];
        fprintf(stderr, "measuring %s\n", kind->name);
        MeasureInput(kind, options, &results[i]);
    }
    int skipped = 0, noted = 0;
    for (const InputResult& result : results) {
        if (result.problem.empty()) continue;
        printf("%s: %s%s\n", result.kind->name,
               result.skipped ? "skipped: " : "warning: ", result.problem.c_str());
        skipped += result.skipped;
        noted = 1;
    }
    if (noted) printf("\n");
    if (skipped < (int)results.size()) {
        PrintSpeedTable(results, options);
        PrintScalingTable(results, options);
        if (options.decode) PrintTouchTable(results, options);
        if (options.memory) PrintMemoryTable(results);
    }
    printf("load average at the end: %s\n", FormatLoadAverage().c_str());
    return skipped ? 1 : 0;
}
