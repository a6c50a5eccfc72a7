// The progress dialog, progress reports and the last status of the stand-in host library: no
// window, but hooks through which a tool draws a bar and a test cancels or follows the calls.
// Hooks are called outside the lock, so that they may call the host themselves.
#include <stdio.h>

#include <mutex>

#include "host_controls.h"
#include "host_internal.h"

namespace {

struct ProgressState {
    std::mutex lock;
    int lastStatus = -1;
    int dialogOpen = 0;
    int refuseDialog = 0;
    int progressCalls = 0;     // since the reset
    int cancelAt = 0;          // the progressCalls value that answers 0; 0 when disarmed
    HostProgressHook progressHook = nullptr;
    HostTraceHook traceHook = nullptr;
};

// Never destroyed: host calls made by other objects' destructors at exit still find it.
ProgressState& Progress() {
    static ProgressState* state = new ProgressState;
    return *state;
}

HostTraceHook CurrentTraceHook() {
    ProgressState& state = Progress();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.traceHook;
}

void Trace(HostTraceHook hook, const char* line) {
    if (hook) hook(line);
}

}  // namespace

HOST_API void SetErrorStatus(int status) {
    NoteHostCall("SetErrorStatus", "%d", status);
    HostTraceHook trace;
    {
        ProgressState& state = Progress();
        std::lock_guard<std::mutex> guard(state.lock);
        state.lastStatus = status;
        trace = state.traceHook;
    }
    char line[32];
    snprintf(line, sizeof line, "status %d", status);
    Trace(trace, line);
}

HOST_API int PercentDlgOpen(uint64_t, uint64_t, uint64_t) {
    NoteHostCall("PercentDlgOpen", nullptr);
    HostTraceHook trace;
    int opened;
    {
        ProgressState& state = Progress();
        std::lock_guard<std::mutex> guard(state.lock);
        opened = !state.refuseDialog;
        if (opened) state.dialogOpen = 1;
        trace = state.traceHook;
    }
    // Traced also when refused: the attempt is what the caller did.
    Trace(trace, "dialog open");
    return opened;
}

HOST_API void PercentDlgClose(void) {
    NoteHostCall("PercentDlgClose", nullptr);
    {
        ProgressState& state = Progress();
        std::lock_guard<std::mutex> guard(state.lock);
        state.dialogOpen = 0;
    }
    Trace(CurrentTraceHook(), "dialog close");
}

HOST_API int PercentProgress(int done, int total, int, int, uint64_t progressContext) {
    NoteHostCall("PercentProgress", "%d %d %llu", done, total, (unsigned long long)progressContext);
    HostTraceHook trace;
    HostProgressHook show;
    int cancel;
    {
        ProgressState& state = Progress();
        std::lock_guard<std::mutex> guard(state.lock);
        state.progressCalls++;
        cancel = state.cancelAt && state.progressCalls == state.cancelAt;
        // Without an open dialog or a caller's context there is nowhere to show progress.
        show = state.dialogOpen || progressContext ? state.progressHook : nullptr;
        trace = state.traceHook;
    }
    // The line is made only for a hook that reads it: a decoder reports every row.
    if (trace) {
        char line[48];
        snprintf(line, sizeof line, "progress %d %d", done, total);
        Trace(trace, line);
    }
    int goOn = show ? show(done, total, progressContext) != 0 : 1;
    return cancel ? 0 : goOn;
}

HOST_API void SetHostProgressHook(HostProgressHook hook) {
    ProgressState& state = Progress();
    std::lock_guard<std::mutex> guard(state.lock);
    state.progressHook = hook;
}

HOST_API void SetHostTraceHook(HostTraceHook hook) {
    ProgressState& state = Progress();
    std::lock_guard<std::mutex> guard(state.lock);
    state.traceHook = hook;
}

HOST_API void CancelProgressAt(int k) {
    ProgressState& state = Progress();
    std::lock_guard<std::mutex> guard(state.lock);
    state.cancelAt = k > 0 ? k : 0;
}

HOST_API void FailDialogOpen(int fail) {
    ProgressState& state = Progress();
    std::lock_guard<std::mutex> guard(state.lock);
    state.refuseDialog = fail != 0;
}

HOST_API int GetLastHostStatus(void) {
    ProgressState& state = Progress();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.lastStatus;
}

void ResetHostProgressControls(void) {
    ProgressState& state = Progress();
    std::lock_guard<std::mutex> guard(state.lock);
    state.lastStatus = -1;
    state.dialogOpen = 0;
    state.refuseDialog = 0;
    state.progressCalls = 0;
    state.cancelAt = 0;
    state.progressHook = nullptr;
    state.traceHook = nullptr;
}
