// The call log, the call counts and the counted faults of the stand-in host library. Counts are
// kept per thread shard and added up when asked for, so that calls on several threads share no
// counter; a function's calls are numbered across threads only while a fault is armed for it.
// The log, behind its mutex, is written only while a test records it.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>

#include "host_controls.h"
#include "host_internal.h"

namespace {

// In HostCallKind's order.
const char* const HOST_CALL_NAMES[HOST_CALL_KINDS] = {
    "SetErrorStatus", "PercentDlgOpen",  "PercentDlgClose",    "PercentProgress",
    "GetImageKind",   "DibNumColors",    "DataFileReadOpenEx", "DataFileCreateOpenEx",
    "DataFileOpenEx", "DataFileSizeEx",  "__hreadEx",          "__hwriteEx",
    "__llseekEx",     "DataFileCloseEx", "DataFileDeleteEx",   "DataFileDelete",
    "QVFreeMemory",
};

// A shard's counts, on lines of their own.
struct alignas(64) CallCounts {
    std::atomic<long> calls[HOST_CALL_KINDS];
};

struct CallRecord {
    CallCounts shards[HOST_SHARDS];
    std::atomic<unsigned> nextShard{0};
    std::atomic<long> faultAt[HOST_CALL_KINDS];   // the call that the fault hits; 0 disarmed
    std::atomic<long> numbered[HOST_CALL_KINDS];  // calls since the reset, while armed
    std::atomic<int> recording{0};
    std::mutex lock;  // guards the log
    std::string log;
};

// Never destroyed: host calls made by other objects' destructors at exit still find it.
CallRecord& Calls() {
    static CallRecord* calls = new CallRecord();
    return *calls;
}

long SumCalls(CallRecord& calls, int kind) {
    long sum = 0;
    for (CallCounts& shard : calls.shards) sum += shard.calls[kind].load(std::memory_order_relaxed);
    return sum;
}

// Whether the armed fault of `kind`, if any, hits this call.
int TakeFault(CallRecord& calls, HostCallKind kind) {
    long at = calls.faultAt[kind].load(std::memory_order_relaxed);
    return at && calls.numbered[kind].fetch_add(1, std::memory_order_relaxed) + 1 == at;
}

}  // namespace

unsigned HostShard(void) {
    thread_local unsigned shard =
        Calls().nextShard.fetch_add(1, std::memory_order_relaxed) % HOST_SHARDS;
    return shard;
}

int NoteHostCall(HostCallKind kind, const char* detailFormat, ...) {
    CallRecord& calls = Calls();
    calls.shards[HostShard()].calls[kind].fetch_add(1, std::memory_order_relaxed);
    int fault = TakeFault(calls, kind);
    if (!calls.recording.load(std::memory_order_relaxed)) return fault;
    char details[128] = "";
    if (detailFormat) {
        va_list args;
        va_start(args, detailFormat);
        vsnprintf(details, sizeof details, detailFormat, args);
        va_end(args);
    }
    std::lock_guard<std::mutex> guard(calls.lock);
    if (!calls.recording.load(std::memory_order_relaxed)) return fault;
    calls.log += HOST_CALL_NAMES[kind];
    if (detailFormat) {
        calls.log += ' ';
        calls.log += details;
    }
    calls.log += '\n';
    return fault;
}

void ArmHostCallFault(HostCallKind kind, int k) {
    CallRecord& calls = Calls();
    // Numbered on from the calls made so far, which are exact while no call runs.
    calls.faultAt[kind].store(0, std::memory_order_relaxed);
    calls.numbered[kind].store(SumCalls(calls, kind), std::memory_order_relaxed);
    calls.faultAt[kind].store(k > 0 ? k : 0, std::memory_order_relaxed);
}

HOST_API void RecordHostCalls(int on) {
    CallRecord& calls = Calls();
    std::lock_guard<std::mutex> guard(calls.lock);
    calls.recording.store(on != 0, std::memory_order_relaxed);
    if (on) calls.log.clear();
}

HOST_API const char* GetHostCallLog(void) {
    CallRecord& calls = Calls();
    std::lock_guard<std::mutex> guard(calls.lock);
    return calls.log.c_str();
}

HOST_API int CountHostCalls(const char* name) {
    if (!name) return 0;
    CallRecord& calls = Calls();
    for (int kind = 0; kind < HOST_CALL_KINDS; kind++) {
        if (strcmp(name, HOST_CALL_NAMES[kind]) == 0) {
            return (int)SumCalls(calls, kind);
        }
    }
    return 0;
}

void ResetHostCallLog(void) {
    CallRecord& calls = Calls();
    for (CallCounts& shard : calls.shards) {
        for (std::atomic<long>& count : shard.calls) count.store(0, std::memory_order_relaxed);
    }
    for (std::atomic<long>& at : calls.faultAt) at.store(0, std::memory_order_relaxed);
    std::lock_guard<std::mutex> guard(calls.lock);
    calls.recording.store(0, std::memory_order_relaxed);
    calls.log.clear();
}
