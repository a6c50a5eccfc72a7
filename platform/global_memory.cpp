// Movable global memory for POSIX: handles with lock counts, as the plug-in and the host library
// use them on Windows, plus the counters and injected failures the tests steer it with.
// A handle is a never-reused number looked up in one mutex-protected table, so a stale handle fails.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <unordered_map>

#include "win_services.h"
#include "ws_controls.h"

namespace {

// Bytes of a block allocated without GMEM_ZEROINIT, so that code relying on zeros it never
// asked for reads garbage here too instead of passing by luck.
const uint8_t UNINITIALISED_FILL = 0xCD;

struct GlobalBlock {
    uint8_t* bytes;     // malloc'd, at least 1 byte so a 0-byte block still locks
    size_t size;        // what GlobalSize reports
    int lockCount;      // 0 when unlocked
};

struct GlobalTable {
    std::mutex lock;
    std::unordered_map<uintptr_t, GlobalBlock> blocks;
    uintptr_t nextId = 1;      // handles are never reused
    int lockedBlocks = 0;      // blocks whose lockCount is above 0
    int allocCalls = 0;        // since ResetGlobalFaults
    int lockCalls = 0;
    long calls[GLOBAL_CALL_KINDS] = {};   // every operation, since ResetGlobalFaults
    int failAllocAt = 0;       // the allocCalls value whose call fails; 0 when disarmed
    int failLockAt = 0;
    uint64_t liveBytes = 0;    // the live blocks' sizes added up
    uint64_t peakBytes = 0;    // the highest liveBytes since ResetGlobalPeak
    SIZE_T allocCeiling = 0;   // larger blocks fail; 0 when there is no ceiling
};

// Never destroyed: blocks may still be freed by other objects' destructors at exit.
GlobalTable& Table() {
    static GlobalTable* table = new GlobalTable;
    return *table;
}

GlobalBlock* FindBlock(GlobalTable& table, HGLOBAL mem) {
    auto found = table.blocks.find((uintptr_t)mem);
    return found == table.blocks.end() ? nullptr : &found->second;
}

// Every change of a block's size goes through here, so that the high-water mark sees each one.
void ChangeLiveBytes(GlobalTable& table, size_t before, size_t after) {
    table.liveBytes = table.liveBytes - before + after;
    if (table.liveBytes > table.peakBytes) table.peakBytes = table.liveBytes;
}

// Takes an armed fault: 1 when this call (the count after it) is the one that must fail.
int TakeFault(int calls, int* failAt) {
    if (*failAt == 0 || calls != *failAt) return 0;
    *failAt = 0;
    return 1;
}

}  // namespace

WS_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.calls[GLOBAL_ALLOC_CALL]++;
    table.allocCalls++;
    if (TakeFault(table.allocCalls, &table.failAllocAt)) return nullptr;
    if (table.allocCeiling && bytes > table.allocCeiling) return nullptr;
    // Zeros come from calloc, which takes fresh pages from the system already zero and never
    // touches them: a 4 GiB canvas of which one row is drawn costs no more than that row.
    size_t size = bytes ? bytes : 1;
    uint8_t* data = (uint8_t*)((flags & GMEM_ZEROINIT) ? calloc(size, 1) : malloc(size));
    if (!data) return nullptr;
    if (!(flags & GMEM_ZEROINIT)) memset(data, UNINITIALISED_FILL, size);
    uintptr_t id = table.nextId++;
    table.blocks[id] = GlobalBlock{data, bytes, 0};
    ChangeLiveBytes(table, 0, bytes);
    return (HGLOBAL)id;
}

WS_API void* GlobalLock(HGLOBAL mem) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.calls[GLOBAL_LOCK_CALL]++;
    table.lockCalls++;
    if (TakeFault(table.lockCalls, &table.failLockAt)) return nullptr;
    GlobalBlock* block = FindBlock(table, mem);
    if (!block) return nullptr;
    if (block->lockCount++ == 0) table.lockedBlocks++;
    return block->bytes;
}

WS_API BOOL GlobalUnlock(HGLOBAL mem) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.calls[GLOBAL_UNLOCK_CALL]++;
    GlobalBlock* block = FindBlock(table, mem);
    if (!block || block->lockCount == 0) return FALSE;
    if (--block->lockCount == 0) table.lockedBlocks--;
    return block->lockCount > 0;
}

WS_API HGLOBAL GlobalFree(HGLOBAL mem) {
    if (!mem) return nullptr;
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.calls[GLOBAL_FREE_CALL]++;
    GlobalBlock* block = FindBlock(table, mem);
    if (!block) return mem;
    // As on Windows, a locked block is freed too; the leak checks see the lock that was lost.
    if (block->lockCount > 0) table.lockedBlocks--;
    ChangeLiveBytes(table, block->size, 0);
    free(block->bytes);
    table.blocks.erase((uintptr_t)mem);
    return nullptr;
}

WS_API SIZE_T GlobalSize(HGLOBAL mem) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.calls[GLOBAL_SIZE_CALL]++;
    GlobalBlock* block = FindBlock(table, mem);
    return block ? block->size : 0;
}

WS_API UINT GlobalFlags(HGLOBAL mem) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.calls[GLOBAL_FLAGS_CALL]++;
    GlobalBlock* block = FindBlock(table, mem);
    if (!block) return GMEM_INVALID_HANDLE;
    return block->lockCount < (int)GMEM_LOCKCOUNT ? (UINT)block->lockCount : GMEM_LOCKCOUNT;
}

WS_API HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.calls[GLOBAL_REALLOC_CALL]++;
    GlobalBlock* block = FindBlock(table, mem);
    if (!block) return nullptr;
    if (bytes <= block->size) {
        // Shrinking never moves the bytes, so it is allowed while locked too.
        ChangeLiveBytes(table, block->size, bytes);
        block->size = bytes;
        return mem;
    }
    // Growing may move the bytes: refused while someone holds a pointer to them.
    if (block->lockCount > 0) return nullptr;
    if (table.allocCeiling && bytes > table.allocCeiling) return nullptr;
    uint8_t* data = (uint8_t*)realloc(block->bytes, bytes);
    if (!data) return nullptr;
    memset(data + block->size, (flags & GMEM_ZEROINIT) ? 0 : UNINITIALISED_FILL, bytes - block->size);
    block->bytes = data;
    ChangeLiveBytes(table, block->size, bytes);
    block->size = bytes;
    return mem;
}

WS_API int CountLiveGlobalBlocks(void) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return (int)table.blocks.size();
}

WS_API int CountLockedGlobalBlocks(void) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.lockedBlocks;
}

WS_API int CountGlobalAllocs(void) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.allocCalls;
}

WS_API int CountGlobalLocks(void) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.lockCalls;
}

WS_API long CountGlobalCalls(GlobalCallKind kind) {
    if ((unsigned)kind >= GLOBAL_CALL_KINDS) return 0;
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.calls[kind];
}

WS_API void FailGlobalAllocAt(int n) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.failAllocAt = n > 0 ? table.allocCalls + n : 0;
}

WS_API void FailGlobalLockAt(int n) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.failLockAt = n > 0 ? table.lockCalls + n : 0;
}

WS_API void FailGlobalAllocsAbove(SIZE_T bytes) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.allocCeiling = bytes;
}

WS_API void ResetGlobalFaults(void) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.allocCalls = 0;
    table.lockCalls = 0;
    for (long& calls : table.calls) calls = 0;
    table.failAllocAt = 0;
    table.failLockAt = 0;
    table.allocCeiling = 0;
}

WS_API uint64_t CountLiveGlobalBytes(void) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.liveBytes;
}

WS_API uint64_t PeakGlobalBytes(void) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    return table.peakBytes;
}

WS_API void ResetGlobalPeak(void) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.lock);
    table.peakBytes = table.liveBytes;
}
