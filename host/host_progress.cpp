// The progress dialog, progress reports and the last status of the stand-in host library: no
// window, but hooks through which a tool draws a bar and a test cancels or follows the calls.
// Each control is an atomic of its own, so that progress reports on several threads share no lock;
// hooks are called as they are, so that they may call the host themselves.
#include <stdio.h>

#include <atomic>

#include "host_controls.h"
#include "host_internal.h"

namespace {

struct ProgressState {
    // Written by every call: on a line apart from what every progress report reads.
    alignas(64) std::atomic<int> lastStatus{-1};
    alignas(64) std::atomic<int> dialogOpen{0};
    std::atomic<int> refuseDialog{0};
    std::atomic<HostProgressHook> progressHook{nullptr};
    std::atomic<HostTraceHook> traceHook{nullptr};
};

// Never destroyed: host calls made by other objects' destructors at exit still find it.
ProgressState& Progress() {
    static ProgressState* state = new ProgressState();
    return *state;
}

void Trace(const char* line) {
    HostTraceHook hook = Progress().traceHook.load(std::memory_order_acquire);
    if (hook) hook(line);
}

}  // namespace

HOST_API void SetErrorStatus(int status) {
    NoteHostCall(HOST_SET_ERROR_STATUS, "%d", status);
    Progress().lastStatus.store(status, std::memory_order_relaxed);
    if (!Progress().traceHook.load(std::memory_order_relaxed)) return;
    char line[32];
    snprintf(line, sizeof line, "status %d", status);
    Trace(line);
}

HOST_API int PercentDlgOpen(uint64_t, uint64_t, uint64_t) {
    NoteHostCall(HOST_PERCENT_DLG_OPEN, nullptr);
    ProgressState& state = Progress();
    int opened = !state.refuseDialog.load(std::memory_order_relaxed);
    if (opened) state.dialogOpen.store(1, std::memory_order_relaxed);
    // Traced also when refused: the attempt is what the caller did.
    Trace("dialog open");
    return opened;
}

HOST_API void PercentDlgClose(void) {
    NoteHostCall(HOST_PERCENT_DLG_CLOSE, nullptr);
    Progress().dialogOpen.store(0, std::memory_order_relaxed);
    Trace("dialog close");
}

HOST_API int PercentProgress(int done, int total, int, int, uint64_t progressContext) {
    int cancel = NoteHostCall(HOST_PERCENT_PROGRESS, "%d %d %llu", done, total,
                              (unsigned long long)progressContext);
    ProgressState& state = Progress();
    // Without an open dialog or a caller's context there is nowhere to show progress.
    HostProgressHook show = state.dialogOpen.load(std::memory_order_relaxed) || progressContext
                                ? state.progressHook.load(std::memory_order_acquire)
                                : nullptr;
    // The line is made only for a hook that reads it: a decoder reports every row.
    if (state.traceHook.load(std::memory_order_relaxed)) {
        char line[48];
        snprintf(line, sizeof line, "progress %d %d", done, total);
        Trace(line);
    }
    int goOn = show ? show(done, total, progressContext) != 0 : 1;
    return cancel ? 0 : goOn;
}

HOST_API void SetHostProgressHook(HostProgressHook hook) {
    Progress().progressHook.store(hook, std::memory_order_release);
}

HOST_API void SetHostTraceHook(HostTraceHook hook) {
    Progress().traceHook.store(hook, std::memory_order_release);
}

HOST_API void CancelProgressAt(int k) { ArmHostCallFault(HOST_PERCENT_PROGRESS, k); }

HOST_API void FailDialogOpen(int fail) {
    Progress().refuseDialog.store(fail != 0, std::memory_order_relaxed);
}

HOST_API int GetLastHostStatus(void) {
    return Progress().lastStatus.load(std::memory_order_relaxed);
}

void ResetHostProgressControls(void) {
    ProgressState& state = Progress();
    state.lastStatus.store(-1, std::memory_order_relaxed);
    state.dialogOpen.store(0, std::memory_order_relaxed);
    state.refuseDialog.store(0, std::memory_order_relaxed);
    state.progressHook.store(nullptr, std::memory_order_release);
    state.traceHook.store(nullptr, std::memory_order_release);
}
