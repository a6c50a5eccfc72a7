// The call log and the call counts of the stand-in host library. Process-wide, behind one mutex: the host serves one plug-in call at a time, but
// tests and tools may run calls on several threads.
#include <stdarg.h>
#include <stdio.h>

#include <map>
#include <mutex>
#include <string>

#include "host_controls.h"
#include "host_internal.h"

namespace {

struct CallRecord {
    std::mutex lock;
    int recording = 0;
    std::string log;
    std::map<std::string, int> counts;
};

// Never destroyed: host calls made by other objects' destructors at exit still find it.
CallRecord& Calls() {
    static CallRecord* calls = new CallRecord;
    return *calls;
}

}  // namespace

void NoteHostCall(const char* name, const char* detailFormat, ...) {
    CallRecord& calls = Calls();
    std::lock_guard<std::mutex> guard(calls.lock);
    calls.counts[name]++;
    if (!calls.recording) return;
    calls.log += name;
    if (detailFormat) {
        char details[128];
        va_list args;
        va_start(args, detailFormat);
        vsnprintf(details, sizeof details, detailFormat, args);
        va_end(args);
        calls.log += ' ';
        calls.log += details;
    }
    calls.log += '\n';
}

HOST_API void RecordHostCalls(int on) {
    CallRecord& calls = Calls();
    std::lock_guard<std::mutex> guard(calls.lock);
    calls.recording = on != 0;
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
    std::lock_guard<std::mutex> guard(calls.lock);
    auto found = calls.counts.find(name);
    return found == calls.counts.end() ? 0 : found->second;
}

void ResetHostCallLog(void) {
    CallRecord& calls = Calls();
    std::lock_guard<std::mutex> guard(calls.lock);
    calls.recording = 0;
    calls.log.clear();
    calls.counts.clear();
}
