// gifthreads: loads and saves per second on 1, 2, 4 and 8 threads at once, each thread loading
// frame 0 of its own copy of the stream from memory, or saving its own copy of that frame's DIB
// to memory, over and over; and the kernel-services block operations one load and one save make.
// Prints Markdown tables; scripts/bench-threads.sh runs it, natively or under Wine.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "gifplugin.h"
#include "ws_controls.h"

namespace {

const int EXIT_USAGE = 64;
const int THREAD_COUNTS[] = {1, 2, 4, 8};
const int THREAD_COLUMNS = (int)(sizeof THREAD_COUNTS / sizeof THREAD_COUNTS[0]);
// Sizes the worker arrays and the per-thread copies and caps THREADS of --only, so it must be no
// smaller than the largest entry of THREAD_COUNTS.
const int MAX_THREADS = 8;
const double DEFAULT_SECONDS = 1.0;
const int DEFAULT_ROUNDS = 3;
// Non-null, so that no call opens the host's dialog.
const uint64_t PROGRESS_CONTEXT = 0x54485244;

const char* const INPUTS[] = {"wuffs-pjw-thumbnail.gif", "pillow-hopper.gif",
                              "wuffs-harvesters.gif"};
const int INPUT_COUNT = (int)(sizeof INPUTS / sizeof INPUTS[0]);

const char USAGE[] =
    "usage: gifthreads --corpus DIR [--seconds S] [--rounds N] [--only INPUT loads|saves THREADS]\n"
    "  each cell runs for S seconds (default 1), N times (default 3), and prints the median;\n"
    "  --only runs that one cell, for a profile\n";

enum Direction { LOADS, SAVES };

// What one thread works on: its own stream block, or its own DIB, never shared with another.
struct Worker {
    // Both handles are set whichever direction is timed; RunWorker passes on just the one its
    // direction needs.
    HGLOBAL stream;
    HGLOBAL dib;
    Direction direction;
    const std::atomic<int>* go;  // 1 to start, 2 to stop
    // Counts the workers that have reached their waiting loop; the clock starts once this equals
    // the thread count.
    std::atomic<int>* ready;
    // This and failed need no atomics: the worker's thread alone writes them while it runs, and
    // TimeThreads reads them after the join.
    long calls;
    int failed;
};

// One input's copies: a stream block and a DIB for each thread.
struct PreparedInput {
    HGLOBAL streams[MAX_THREADS];
    HGLOBAL dibs[MAX_THREADS];
};

// The go and ready pointers stay null here, because TimeThreads points them at its own atomics
// before each run. One set of workers can therefore serve every round and thread count of a table
// row.
void SetUpWorkers(const PreparedInput* input, Direction direction, Worker* workers) {
    for (int i = 0; i < MAX_THREADS; i++) {
        workers[i] = Worker{input->streams[i], input->dibs[i], direction, nullptr, nullptr, 0, 0};
    }
}

struct Options {
    std::string corpusDir;
    double seconds = DEFAULT_SECONDS;
    int rounds = DEFAULT_ROUNDS;
    // The value -1 also means that no --only was given, which is what main tests.
    int onlyInput = -1;  // with --only: the cell's input, direction and threads
    Direction onlyDirection = LOADS;
    int onlyThreads = 0;
};

// A steady clock cannot be set back or forward during a run; only the difference of two readings
// has a meaning.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A movable block holding a copy of bytes, or null.
HGLOBAL CopyToBlock(const void* bytes, size_t size) {
    // The handle of a movable block is not an address: the bytes may be touched only between
    // GlobalLock and GlobalUnlock.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, size);
    void* into = block ? GlobalLock(block) : nullptr;
    if (!into) {
        if (block) GlobalFree(block);
        return nullptr;
    }
    memcpy(into, bytes, size);
    GlobalUnlock(block);
    return block;
}

// Copies GlobalSize bytes, which may be a little more than was first asked for, but never less
// than the data. The source stays locked until the copy is made.
HGLOBAL CopyBlock(HGLOBAL from) {
    SIZE_T size = GlobalSize(from);
    const void* bytes = GlobalLock(from);
    if (!bytes) return nullptr;
    HGLOBAL copy = CopyToBlock(bytes, size);
    GlobalUnlock(from);
    return copy;
}

// The path is null and the block takes its place, so no file access enters the timing. The caller
// frees the DIB returned.
HGLOBAL LoadOnce(HGLOBAL stream) {
    return _QVGifFileLoad(nullptr, stream, 0, PROGRESS_CONTEXT, 0, 0, 0);
}

// A failed save and a save that leaves the handle null both come back as null, so callers have one
// value to test. Otherwise the caller owns the block.
HGLOBAL SaveOnce(HGLOBAL dib) {
    HGLOBAL out = nullptr;
    if (!_QVGifFileSave(nullptr, dib, &out, 0, 0, 0, 0, 0, 0, 0, "", PROGRESS_CONTEXT, 0, 0, 0)) {
        return nullptr;
    }
    return out;
}

void RunWorker(Worker* worker) {
    // Reporting ready before waiting keeps the cost of starting threads out of the measured time.
    worker->ready->fetch_add(1);
    while (worker->go->load() == 0) std::this_thread::yield();
    // The flag is read between calls, so a call under way when the stop comes is still finished
    // and counted.
    while (worker->go->load() == 1) {
        HGLOBAL result =
            worker->direction == LOADS ? LoadOnce(worker->stream) : SaveOnce(worker->dib);
        // A failure ends this worker alone; the others run on until the stop. Since ready was
        // raised before the first call, TimeThreads cannot hang on a worker that fails.
        if (!result) {
            worker->failed = 1;
            return;
        }
        // Freeing inside the loop keeps memory level over thousands of calls, and makes the free
        // part of the measured rate.
        GlobalFree(result);
        worker->calls++;
    }
}

// Calls per second of `threads` workers together over `seconds`; -1 when a call failed.
double TimeThreads(Worker* workers, int threads, double seconds) {
    // The workers hold pointers to these locals, so every thread must be joined before this
    // function returns.
    std::atomic<int> go(0), ready(0);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; i++) {
        workers[i].go = &go;
        workers[i].ready = &ready;
        workers[i].calls = 0;
        workers[i].failed = 0;
        running.emplace_back(RunWorker, &workers[i]);
    }
    while (ready.load() < threads) std::this_thread::yield();
    double start = Now();
    go.store(1);
    while (Now() - start < seconds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The sleep can overshoot, so the rate is taken over the measured time and not over seconds:
    // 300 calls in 1.004 s count as 298.8 calls per second.
    go.store(2);
    for (std::thread& thread : running) thread.join();
    // Each worker finishes the call it is in: the time runs until the last one has.
    double elapsed = Now() - start;
    long calls = 0;
    for (int i = 0; i < threads; i++) {
        // One failed worker voids the whole run, as the sum would otherwise show fewer threads'
        // work under the full thread count.
        if (workers[i].failed) return -1;
        calls += workers[i].calls;
    }
    return calls / elapsed;
}

// Takes its own copy to sort. Of 3 samples it returns the second smallest, of 4 the third, the
// upper of the middle two. The list must not be empty, which the lower bound of 1 on rounds
// ensures.
double Median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

int UsageError() {
    fputs(USAGE, stderr);
    return EXIT_USAGE;
}

// 0 when the arguments are good, -1 after --help, else the exit status of a usage error.
int ParseArguments(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            fputs(USAGE, stdout);
            return -1;
        } else if (arg == "--only" && i + 3 < argc) {
            for (int input = 0; input < INPUT_COUNT; input++) {
                if (strcmp(argv[i + 1], INPUTS[input]) == 0) options->onlyInput = input;
            }
            std::string direction = argv[i + 2];
            options->onlyDirection = direction == "saves" ? SAVES : LOADS;
            options->onlyThreads = atoi(argv[i + 3]);
            // The direction is checked as text, because the line above has already mapped every
            // word but "saves" to LOADS. Text that is no number becomes 0 threads and is refused;
            // 3 is accepted although the tables have no such column.
            if (options->onlyInput < 0 || (direction != "loads" && direction != "saves") ||
                options->onlyThreads < 1 || options->onlyThreads > MAX_THREADS) {
                return UsageError();
            }
            // Skips the three operands; the loop's own increment then steps past the last of them.
            i += 3;
        } else if (i + 1 < argc && arg == "--corpus") {
            options->corpusDir = argv[++i];
        } else if (i + 1 < argc && arg == "--seconds") {
            options->seconds = atof(argv[++i]);
        } else if (i + 1 < argc && arg == "--rounds") {
            options->rounds = atoi(argv[++i]);
        } else {
            return UsageError();
        }
    }
    // Also catches operands that are not numbers, since atof and atoi turn them into 0.
    if (options->corpusDir.empty() || options->seconds <= 0 || options->rounds < 1)
        return UsageError();
    return 0;
}

void TakeCallCounts(long counts[GLOBAL_CALL_KINDS]) {
    for (int kind = 0; kind < GLOBAL_CALL_KINDS; kind++) {
        counts[kind] = CountGlobalCalls((GlobalCallKind)kind);
    }
}

// The block operations of one call, as the stand-in kernel services count them.
void PrintBlockOperations(const char* name, Direction direction, HGLOBAL stream, HGLOBAL dib) {
    if (!WS_HAVE_COUNTERS) return;
    long before[GLOBAL_CALL_KINDS], after[GLOBAL_CALL_KINDS];
    // The counters are running totals, so one call's share is the difference of two snapshots: 12
    // before and 15 after print as 3.
    TakeCallCounts(before);
    HGLOBAL result = direction == LOADS ? LoadOnce(stream) : SaveOnce(dib);
    TakeCallCounts(after);
    // Freed after the second snapshot, so that the GlobalFree column shows only the frees made
    // inside the call.
    GlobalFree(result);
    long total = 0;
    printf("| %s | %s |", name, direction == LOADS ? "load" : "save");
    for (int kind = 0; kind < GLOBAL_CALL_KINDS; kind++) {
        printf(" %ld |", after[kind] - before[kind]);
        total += after[kind] - before[kind];
    }
    printf(" %ld |\n", total);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int parsed = ParseArguments(argc, argv, &options);
    // Help ends with status 0; a usage error passes its own status on.
    if (parsed) return parsed < 0 ? 0 : parsed;

    PreparedInput prepared[INPUT_COUNT];
    for (int input = 0; input < INPUT_COUNT; input++) {
        std::string path = options.corpusDir + "/" + INPUTS[input];
        std::ifstream file(path, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                std::istreambuf_iterator<char>());
        // A file that is missing or cannot be read gives no bytes, and so ends in the same message
        // as a stream the plug-in refuses.
        HGLOBAL first = bytes.empty() ? nullptr : CopyToBlock(bytes.data(), bytes.size());
        // This load both proves that the input can be read and supplies the DIB that the saves
        // work on.
        HGLOBAL dib = first ? LoadOnce(first) : nullptr;
        if (!dib) {
            fprintf(stderr, "gifthreads: cannot load %s\n", path.c_str());
            return 1;
        }
        for (int i = 0; i < MAX_THREADS; i++) {
            // Thread 0 takes the original blocks and the others take copies, so the loop at the
            // end of main frees the originals too.
            prepared[input].streams[i] = i ? CopyBlock(first) : first;
            prepared[input].dibs[i] = i ? CopyBlock(dib) : dib;
            if (!prepared[input].streams[i] || !prepared[input].dibs[i]) return 1;
        }
    }

    if (options.onlyInput >= 0) {
        Worker workers[MAX_THREADS];
        SetUpWorkers(&prepared[options.onlyInput], options.onlyDirection, workers);
        printf("%.0f calls/s\n", TimeThreads(workers, options.onlyThreads, options.seconds));
        return 0;
    }
    // The heading is fixed text, while PrintBlockOperations prints one cell per GlobalCallKind and
    // then the total: a kind added or moved there needs the same change here.
    if (WS_HAVE_COUNTERS) {
        printf("Block operations of one call:\n\n");
        printf(
            "| input | call | GlobalAlloc | GlobalLock | GlobalUnlock | GlobalSize | GlobalFree "
            "| GlobalReAlloc | GlobalFlags | all |\n");
        printf("|---|---|---|---|---|---|---|---|---|---|\n");
        for (int input = 0; input < INPUT_COUNT; input++) {
            for (int direction = LOADS; direction <= SAVES; direction++) {
                PrintBlockOperations(INPUTS[input], (Direction)direction,
                                     prepared[input].streams[0], prepared[input].dibs[0]);
            }
        }
        printf("\n");
    }

    printf(
        "Calls per second, all threads together (median of %d runs of %.1f s), and the ratio "
        "to one thread:\n\n",
        options.rounds, options.seconds);
    printf("| input | call |");
    for (int t = 0; t < THREAD_COLUMNS; t++)
        printf(" %d thread%s |", THREAD_COUNTS[t], THREAD_COUNTS[t] > 1 ? "s" : "");
    printf("\n|---|---|");
    for (int t = 0; t < THREAD_COLUMNS; t++) printf("---|");
    printf("\n");
    int failed = 0;
    // With the default options this takes about 72 s: 3 inputs, 2 directions, 4 thread counts and
    // 3 rounds of 1 s each.
    for (int input = 0; input < INPUT_COUNT; input++) {
        for (int direction = LOADS; direction <= SAVES; direction++) {
            Worker workers[MAX_THREADS];
            SetUpWorkers(&prepared[input], (Direction)direction, workers);
            printf("| %s | %s |", INPUTS[input], direction == LOADS ? "loads/s" : "saves/s");
            // The rate of the first column, by which the later ones are divided; THREAD_COUNTS
            // must therefore begin with 1. With 200 on one thread, 700 on four prints as 700
            // (3.50×).
            double one = 0;
            for (int t = 0; t < THREAD_COLUMNS; t++) {
                std::vector<double> samples;
                for (int round = 0; round < options.rounds; round++) {
                    samples.push_back(TimeThreads(workers, THREAD_COUNTS[t], options.seconds));
                }
                double rate = Median(samples);
                // A failed cell does not stop the table; it is remembered for the exit status.
                if (rate < 0) {
                    printf(" failed |");
                    failed = 1;
                } else if (t == 0) {
                    one = rate;
                    printf(" %.0f |", rate);
                } else {
                    printf(" %.0f (%.2f×) |", rate, rate / one);
                }
                // Each cell takes seconds, so it is flushed at once to show progress even when the
                // output is buffered.
                fflush(stdout);
            }
            printf("\n");
        }
    }
    for (int input = 0; input < INPUT_COUNT; input++) {
        for (int i = 0; i < MAX_THREADS; i++) {
            GlobalFree(prepared[input].streams[i]);
            GlobalFree(prepared[input].dibs[i]);
        }
    }
    return failed;
}
