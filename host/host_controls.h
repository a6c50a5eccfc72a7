// Controls of the stand-in host library for the command-line host and the tests: hooks for the
// progress bar and the call trace, injected failures counted over a run, and the last status.
// Exported by Ra10Der64A beside the host functions; the plug-in never calls them.
#pragma once
#include "host_api.h"

// What the host functions themselves take from the kernel services, for tests that count or fail
// the N-th GlobalAlloc or GlobalLock: a memory stream's open locks its block once and keeps it
// locked until DataFileCloseEx (DataFileCreateOpenEx with an empty path first allocates that
// block); a write that outgrows the block unlocks it, reallocates it (GlobalReAlloc, never
// counted) and locks it again; GetImageKind locks and unlocks the DIB once. File streams take
// no global memory. A closed or unknown data-file handle is refused by every call: __hreadEx
// and __llseekEx answer -1, __hwriteEx and DataFileSizeEx 0, DataFileCloseEx does nothing.

// Called for every PercentProgress while the dialog is open or a context is given; a result of 0
// cancels. Null restores the default (no display, never cancels).
typedef int (*HostProgressHook)(int done, int total, uint64_t progressContext);
// Called with one line per traced call, in call order: "dialog open", "dialog close",
// "progress DONE TOTAL", "status N".
typedef void (*HostTraceHook)(const char* line);

HOST_API void SetHostProgressHook(HostProgressHook hook);
HOST_API void SetHostTraceHook(HostTraceHook hook);

// Injected failures, each counted from 1 over the calls of that function made while one is
// armed for it, since the last ResetHostControls (so, after a reset, from the arming on); 0
// disarms.
HOST_API void CancelProgressAt(int k);   // the k-th PercentProgress answers 0
HOST_API void FailWriteAt(int k);        // the k-th __hwriteEx fails (returns 0)
HOST_API void ShortReadAt(int k);        // the k-th __hreadEx returns one byte fewer than asked
HOST_API void FailDialogOpen(int fail);  // PercentDlgOpen answers 0 while nonzero

// Every host call in order, recorded while recording is on; RecordHostCalls(1) starts a fresh
// log. One line per call, each ending in '\n': the function's name, then for some functions
// their arguments in decimal, separated by single spaces:
//   SetErrorStatus STATUS              PercentProgress DONE TOTAL CONTEXT
//   __hreadEx COUNT                    __hwriteEx COUNT           __llseekEx OFFSET ORIGIN
// COUNT is the count asked for. Every other function logs its bare name: PercentDlgOpen,
// PercentDlgClose, GetImageKind, DibNumColors, DataFileReadOpenEx, DataFileCreateOpenEx,
// DataFileOpenEx, DataFileSizeEx, DataFileCloseEx, DataFileDeleteEx, DataFileDelete,
// QVFreeMemory. Calls that an injected fault hits are logged like any other.
HOST_API void RecordHostCalls(int on);
HOST_API const char* GetHostCallLog(void);  // valid until the next host call

HOST_API int GetLastHostStatus(void);           // -1 before any SetErrorStatus
HOST_API int CountHostCalls(const char* name);  // calls of that function since the reset
HOST_API int CountOpenHostFiles(void);          // data files opened and not yet closed
// Disarms every fault, clears the log and the counts, sets the last status to -1, removes hooks.
HOST_API void ResetHostControls(void);
