// Calls on several threads at once: eight threads measure, load, save and append different
// streams, from files and from memory, each in an order of its own, and every call must give
// exactly what it gives on one thread alone: the same information record, DIB or stream, byte for
// byte. The host's last status and its dialog are shared by all calls, so they are not compared.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gifplugin.h"
#include "host_api.h"
#include "test_support.h"

namespace {

const int THREADS = 8;
const int ROUNDS = 2;        // each thread runs every call this often, in a new order each time
const uint64_t CONTEXT = 7;  // a progress context of the caller's; 0 opens the host's dialog

// Files with something each: an interlaced GIF87a, local tables, frames drawn over each other,
// many small frames, a larger picture.
const char* const SOURCES[] = {
    "giflib-treescap-interlaced.gif",
    "gifsuite-animated-loop-interlaced.gif",
    "gdkpixbuf-test-animation.gif",
    "imagers-mixed-disposal.gif",
    "wuffs-muybridge.gif",
    "giflib-porsche.gif",
};
const size_t SOURCE_COUNT = sizeof SOURCES / sizeof SOURCES[0];

enum JobKind { JOB_INFO, JOB_LOAD, JOB_SAVE, JOB_APPEND };

struct Job {
    JobKind kind;
    size_t source;  // index into SOURCES
    bool fromFile;  // the stream (or the output) by path, else a memory block
    int32_t index;  // the image measured, the frame loaded, or the frame saved or appended
    int interlaced;
    int transparent;
    uint64_t context;
};

// What the calls share, read-only while the threads run: each file's bytes, one memory block
// of it that every memory call reads, and the frames the saves write.
struct Source {
    std::string path;
    Bytes bytes;
    HGLOBAL block;
    std::vector<HGLOBAL> frames;  // frames 0 and 1, or 0 twice
};

// The appending save's temporary files land in the test's own folder, where it sees them all.
class ThreadTest : public TempFolderTest {
protected:
    void SetUp() override {
        TempFolderTest::SetUp();
        for (const char* name : SOURCES) {
            Source source;
            source.path = CorpusDir() + "/" + name;
            source.bytes = ReadFileBytes(source.path);
            ASSERT_FALSE(source.bytes.empty()) << name;
            source.block = MakeMemoryBlock(source.bytes);
            for (int32_t frame : {0, 1}) {
                HGLOBAL dib = _QVGifFileLoad(nullptr, source.block, frame, CONTEXT, 0, 0, 0);
                if (!dib) dib = _QVGifFileLoad(nullptr, source.block, 0, CONTEXT, 0, 0, 0);
                ASSERT_NE(dib, nullptr) << name;
                source.frames.push_back(dib);
            }
            sources.push_back(source);
        }
    }
    void TearDown() override {
        for (Source& source : sources) {
            GlobalFree(source.block);
            for (HGLOBAL dib : source.frames) GlobalFree(dib);
        }
        TempFolderTest::TearDown();
    }

    // What one call gives: its result, then the record, the DIB or the stream it produced.
    // scratch is the caller's own file for outputs by path.
    Bytes Run(const Job& job, const std::string& scratch) {
        const Source& source = sources[job.source];
        WideString streamPath = ToWide(job.fromFile ? source.path : "");
        WideString scratchPath = ToWide(job.fromFile ? scratch : "");
        Bytes outcome;
        switch (job.kind) {
        case JOB_INFO: {
            Bytes record(GIF_INFO_RECORD_SIZE, 0xA5);
            outcome.push_back((uint8_t)_QVGifFileInfo(streamPath.c_str(), source.block, job.index,
                                                      record.data()));
            outcome.insert(outcome.end(), record.begin(), record.end());
            break;
        }
        case JOB_LOAD: {
            HGLOBAL dib =
                _QVGifFileLoad(streamPath.c_str(), source.block, job.index, job.context, 0, 0, 0);
            outcome.push_back(dib != nullptr);
            Bytes bytes = ReadMemoryBlock(dib);
            outcome.insert(outcome.end(), bytes.begin(), bytes.end());
            GlobalFree(dib);
            break;
        }
        case JOB_SAVE:
        case JOB_APPEND: {
            int append = job.kind == JOB_APPEND;
            HGLOBAL block = nullptr;
            if (append && job.fromFile) WriteFileBytes(scratch, source.bytes);
            if (append && !job.fromFile) block = MakeMemoryBlock(source.bytes);
            int32_t result = _QVGifFileSave(scratchPath.c_str(), source.frames[job.index], &block,
                                            job.interlaced, job.transparent, 0, 0, 0, append, 4,
                                            "threads", job.context, 0, 0, 0);
            outcome.push_back((uint8_t)result);
            Bytes bytes = job.fromFile ? ReadFileBytes(scratch) : ReadMemoryBlock(block);
            outcome.insert(outcome.end(), bytes.begin(), bytes.end());
            if (block) QVFreeMemory(block);
            if (job.fromFile) std::filesystem::remove(scratch);
            break;
        }
        }
        return outcome;
    }

    std::vector<Source> sources;
};

// Every kind of call on every source, from a file and from memory, with and without a context.
std::vector<Job> AllJobs() {
    std::vector<Job> jobs;
    for (size_t source = 0; source < SOURCE_COUNT; source++) {
        for (bool fromFile : {false, true}) {
            uint64_t context = fromFile ? 0 : CONTEXT;
            jobs.push_back({JOB_INFO, source, fromFile, 0, 0, 0, context});
            jobs.push_back({JOB_INFO, source, fromFile, 2, 0, 0, context});
            for (int32_t frame : {0, 1, 3}) {
                jobs.push_back({JOB_LOAD, source, fromFile, frame, 0, 0, context});
            }
            jobs.push_back({JOB_SAVE, source, fromFile, 0, fromFile, !fromFile, context});
            jobs.push_back({JOB_APPEND, source, fromFile, 1, !fromFile, fromFile, CONTEXT});
        }
    }
    return jobs;
}

std::string Describe(const Job& job) {
    static const char* const KINDS[] = {"info", "load", "save", "append"};
    return std::string(KINDS[job.kind]) + " " + SOURCES[job.source] +
           (job.fromFile ? " by path" : " in memory") + ", index " + std::to_string(job.index);
}

TEST_F(ThreadTest, EightThreadsGetWhatOneThreadGets) {
    const std::vector<Job> jobs = AllJobs();
    std::vector<Bytes> expected;
    for (const Job& job : jobs) {
        expected.push_back(Run(job, TempPath("alone.gif")));
        // Frames beyond a file's last are the only calls meant to fail.
        if (job.kind != JOB_LOAD || job.index == 0) {
            ASSERT_NE(expected.back()[0], 0) << Describe(job) << " fails on one thread";
        }
    }

    std::vector<std::string> scratch;
    for (int t = 0; t < THREADS; t++) {
        scratch.push_back(TempPath("thread-" + std::to_string(t) + ".gif"));
    }
    std::vector<std::vector<std::string>> mismatches(THREADS);
    std::atomic<int> waiting(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            std::vector<size_t> order(jobs.size());
            for (size_t i = 0; i < order.size(); i++) order[i] = i;
            std::mt19937 random((unsigned)t + 1);
            // All start together, so that the calls overlap from the first.
            waiting--;
            while (waiting > 0) std::this_thread::yield();
            for (int round = 0; round < ROUNDS; round++) {
                std::shuffle(order.begin(), order.end(), random);
                for (size_t i : order) {
                    if (Run(jobs[i], scratch[t]) != expected[i]) {
                        mismatches[t].push_back(Describe(jobs[i]));
                    }
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < THREADS; t++) {
        EXPECT_TRUE(mismatches[t].empty())
            << "thread " << t << " got other bytes for " << mismatches[t].size()
            << " calls, the first: " << (mismatches[t].empty() ? "" : mismatches[t][0]);
    }
}

// A failed write unwinds inside the plug-in as an exception, and the exception runtime keeps a
// record per thread that has had one, released when the thread ends (on Windows by the DLL
// itself, as each thread detaches). Threads that fail a save and end, one after another, must
// end cleanly and leave the plug-in working for the next, and for the thread that made them.
TEST_F(ThreadTest, ThreadsWhoseSaveFailedEndCleanly) {
    HGLOBAL dib = MakePackedDib(2, 2, 1, {0x000000, 0xffffff}, {{0, 1}, {1, 0}});
    const WCHAR memory[] = {0};
    auto save = [&](HGLOBAL* out) {
        return _QVGifFileSave(memory, dib, out, 0, 0, 0, 0, 0, 0, 0, "", CONTEXT, 0, 0, 0);
    };
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        HGLOBAL out = nullptr;
        int result = -1;
        ResetHostControls();
        FailWriteAt(2);
        std::thread failing([&] { result = save(&out); });
        failing.join();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, nullptr);
    }
    ResetHostControls();
    FailWriteAt(1);
    HGLOBAL out = nullptr;
    EXPECT_EQ(save(&out), 0);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(save(&out), 1);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ReadMemoryBlock(out).size(), 44u);
    QVFreeMemory(out);
    GlobalFree(dib);
}

}  // namespace
