// Test controls of the POSIX kernel-services stand-in: counters of live and locked global blocks,
// a high-water mark of live global bytes, fault injection for the N-th allocation or lock, a
// ceiling on block sizes, the blocks' guard bytes and the list of live blocks. Exported by
// winservices only, never by the plug-in. The real kernel has none of them: there they count
// nothing and inject nothing, and WS_HAVE_COUNTERS tells the tests to skip what needs them.
#pragma once
#include <stdint.h>

#include "win_services.h"

// The block operations CountGlobalCalls tells apart.
enum GlobalCallKind {
    GLOBAL_ALLOC_CALL,
    GLOBAL_LOCK_CALL,
    GLOBAL_UNLOCK_CALL,
    GLOBAL_SIZE_CALL,
    GLOBAL_FREE_CALL,
    GLOBAL_REALLOC_CALL,
    GLOBAL_FLAGS_CALL,
    GLOBAL_CALL_KINDS
};

#ifdef _WIN32
#define WS_HAVE_COUNTERS 0
inline int CountLiveGlobalBlocks(void) { return 0; }
inline int CountLockedGlobalBlocks(void) { return 0; }
inline int CountGlobalAllocs(void) { return 0; }
inline int CountGlobalLocks(void) { return 0; }
inline long CountGlobalCalls(GlobalCallKind) { return 0; }
inline void FailGlobalAllocAt(int) {}
inline void FailGlobalLockAt(int) {}
inline void FailGlobalAllocsAbove(SIZE_T) {}
inline void ResetGlobalFaults(void) {}
inline uint64_t CountLiveGlobalBytes(void) { return 0; }
inline uint64_t PeakGlobalBytes(void) { return 0; }
inline void ResetGlobalPeak(void) {}
inline int CountDamagedGlobalBlocks(void) { return 0; }
inline int ListLiveGlobalBlocks(HGLOBAL*, int) { return 0; }
#else
#define WS_HAVE_COUNTERS 1
WS_API int CountLiveGlobalBlocks(void);    // blocks allocated and not yet freed
WS_API int CountLockedGlobalBlocks(void);  // live blocks whose lock count is above 0
WS_API int CountGlobalAllocs(void);        // GlobalAlloc calls since ResetGlobalFaults
WS_API int CountGlobalLocks(void);         // GlobalLock calls since ResetGlobalFaults
// Calls of that function since ResetGlobalFaults, failed ones and those with a bad handle too.
WS_API long CountGlobalCalls(enum GlobalCallKind kind);
// Makes the n-th GlobalAlloc (or GlobalLock) call from now on fail, counting from 1; 0 disarms.
WS_API void FailGlobalAllocAt(int n);
WS_API void FailGlobalLockAt(int n);
// Makes every GlobalAlloc, and every GlobalReAlloc that grows a block, of more than bytes fail
// as an exhausted memory would, until the reset; 0 lifts the ceiling. For the fuzz targets, whose
// 13-byte streams may ask for a 4 GiB canvas.
WS_API void FailGlobalAllocsAbove(SIZE_T bytes);
// Disarms the faults and the ceiling and restarts both call counts.
WS_API void ResetGlobalFaults(void);
// The sizes of the live blocks added up (what GlobalSize reports for each), and the highest that
// sum has reached since ResetGlobalPeak, which starts the mark again from the current sum; the
// mark is kept from the first ResetGlobalPeak on (0 before it). Calls on other threads may run
// meanwhile; the counters and the start of the mark are exact while none does.
WS_API uint64_t CountLiveGlobalBytes(void);
WS_API uint64_t PeakGlobalBytes(void);
WS_API void ResetGlobalPeak(void);
// Blocks whose guard bytes, before and behind the contents, have been found overwritten since the
// program started: checked at every unlock, resize and free, and for every live block by this call.
WS_API int CountDamagedGlobalBlocks(void);
// The handles of the live blocks, up to capacity of them; returns how many there are.
WS_API int ListLiveGlobalBlocks(HGLOBAL* handles, int capacity);
#endif
