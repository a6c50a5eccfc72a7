// Movable global memory for POSIX: handles with lock counts, as the plug-in and the host library
// use them on Windows, plus the counters and injected failures the tests steer it with.
// Calls on different blocks share no lock: a handle names a slot and the slot's generation.
// Guard bytes on both sides of every block catch a write beyond its ends where the C library's
// heap checks might not: they are checked whenever a block is unlocked, resized or freed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <sched.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "win_services.h"
#include "ws_controls.h"

namespace {

// Bytes of a block allocated without GMEM_ZEROINIT, so that code relying on zeros it never
// asked for reads garbage here too instead of passing by luck.
const uint8_t UNINITIALISED_FILL = 0xCD;
// Bytes of the guard before and behind each block, and what they hold while nothing overran.
const size_t GUARD_BYTES = 16;
const uint8_t GUARD_FILL = 0xA5;

// Slots come in chunks that are never freed, so that looking a stale or unknown handle up reads
// only memory of the table's own. 2^12 slots a chunk, 2^12 chunks.
const uint32_t CHUNK_BITS = 12;
const uint32_t CHUNK_SLOTS = 1u << CHUNK_BITS;
const uint32_t MAX_CHUNKS = 1u << 12;
// Counters and free slots are kept apart per thread, as far as there are shards for the threads.
const uint32_t SHARDS = 64;

// A handle is the slot's index plus 1 in the low 32 bits and its generation, never 0, in the
// high ones; a freed slot's generation moves on, so every handle it gave out goes stale.
static_assert(sizeof(uintptr_t) == 8, "handles carry a 32-bit generation beside the slot index");
const uint32_t GENERATION_SHIFT = 32;

// A lock held for a few instructions, and for the copy of a block that grows, which nobody else
// waits for but a caller racing the block's owner: cheaper to take than a mutex when free.
struct SpinLock {
    std::atomic<int> held;
};

// No path holds a lock for more than a block's copy: one held this long was never released, and
// the wait ends the program with a message rather than hanging it until a test's timeout.
const time_t LOCK_WAIT_LIMIT_SECONDS = 5;
// Yields between looks at the clock, so that a short wait never reads it.
const uint32_t YIELDS_PER_CLOCK_LOOK = 1024;

// Out of line: the lock's free path stays one exchange.
__attribute__((noinline)) void WaitForSpinLock(SpinLock* lock) {
    uint32_t yields = 0;
    struct timespec start = {0, 0};
    while (lock->held.load(std::memory_order_relaxed)) {
        sched_yield();
        if (++yields % YIELDS_PER_CLOCK_LOOK != 0) continue;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (yields == YIELDS_PER_CLOCK_LOOK) {
            start = now;
        } else if (now.tv_sec - start.tv_sec > LOCK_WAIT_LIMIT_SECONDS) {
            fprintf(stderr, "global memory: a lock held for over %d s, never released\n",
                    (int)LOCK_WAIT_LIMIT_SECONDS);
            abort();
        }
    }
}

void TakeSpinLock(SpinLock* lock) {
    while (lock->held.exchange(1, std::memory_order_acquire)) WaitForSpinLock(lock);
}

void DropSpinLock(SpinLock* lock) { lock->held.store(0, std::memory_order_release); }

// On a cache line of its own: calls on neighbouring blocks from different threads do not bounce
// one line between them.
struct alignas(64) GlobalSlot {
    SpinLock lock;        // guards the fields below
    uint8_t* bytes;       // malloc'd: the leading guard, at least 1 byte so that a 0-byte
                          // block still locks, then the trailing guard
    size_t size;          // what GlobalSize reports
    int lockCount;        // 0 when unlocked
    uint32_t generation;  // of the handle that names the live block; 0 before the first
    int live;
    int damaged;  // a guard was found overwritten, counted once
};

struct alignas(64) GlobalShard {
    std::atomic<long> calls[GLOBAL_CALL_KINDS];  // since ResetGlobalFaults
    std::atomic<long> liveBlocks;                // blocks allocated minus blocks freed here
    std::atomic<uint64_t> liveBytes;             // bytes allocated minus bytes freed here
    std::atomic<long> lockedBlocks;              // 0-to-1 lock counts minus 1-to-0 here
    SpinLock freeLock;
    std::vector<uint32_t> freeSlots;  // indices of slots freed on this shard
};

// The armed faults and the ceiling, read only while `armed` says there is one.
struct FaultState {
    std::mutex lock;
    int failAt[2] = {0, 0};  // GLOBAL_ALLOC_CALL, GLOBAL_LOCK_CALL: the call that fails
    long callsSinceArmed[2] = {0, 0};
    SIZE_T allocCeiling = 0;  // larger blocks fail; 0 when there is no ceiling
};

struct GlobalTable {
    std::atomic<GlobalSlot*> chunks[MAX_CHUNKS];
    std::mutex chunkLock;               // taken only to add a chunk
    std::atomic<uint32_t> nextSlot{0};  // slots below it have been handed out at least once
    GlobalShard shards[SHARDS];
    std::atomic<uint32_t> nextShard{0};
    std::atomic<int> armed{0};        // a fault or a ceiling is set
    std::atomic<int> peakWatched{0};  // from the first ResetGlobalPeak on
    FaultState faults;
    // While the peak is watched: the live blocks' sizes added up, and the highest that sum has
    // reached since ResetGlobalPeak. Apart, so that the mark's readers do not share the sum's line.
    alignas(64) std::atomic<uint64_t> watchedBytes{0};
    alignas(64) std::atomic<uint64_t> peakBytes{0};
    std::atomic<int> damagedBlocks{0};  // blocks found with a guard overwritten, never reset
};

// Never destroyed: blocks may still be freed by other objects' destructors at exit.
GlobalTable& Table() {
    static GlobalTable* table = new GlobalTable();
    return *table;
}

GlobalShard& MyShard(GlobalTable& table) {
    thread_local uint32_t shard = table.nextShard.fetch_add(1, std::memory_order_relaxed) % SHARDS;
    return table.shards[shard];
}

void CountCall(GlobalTable& table, GlobalCallKind kind) {
    MyShard(table).calls[kind].fetch_add(1, std::memory_order_relaxed);
}

// A counter added up over the shards: exact while no call runs.
template <typename Pick>
long SumShards(GlobalTable& table, Pick pick) {
    long sum = 0;
    for (GlobalShard& shard : table.shards) sum += pick(shard).load(std::memory_order_relaxed);
    return sum;
}

void UpdateArmed(GlobalTable& table) {
    FaultState& faults = table.faults;
    int armed = faults.failAt[0] || faults.failAt[1] || faults.allocCeiling;
    table.armed.store(armed, std::memory_order_relaxed);
}

// Whether an injected failure hits this call: GlobalAlloc's or GlobalLock's armed fault, and for
// GlobalAlloc and a growing GlobalReAlloc the ceiling on `bytes`. Takes the fault that hits.
int FaultHits(GlobalTable& table, GlobalCallKind kind, SIZE_T bytes) {
    if (!table.armed.load(std::memory_order_relaxed)) return 0;
    FaultState& faults = table.faults;
    std::lock_guard<std::mutex> guard(faults.lock);
    if (kind == GLOBAL_ALLOC_CALL || kind == GLOBAL_LOCK_CALL) {
        if (faults.failAt[kind] && ++faults.callsSinceArmed[kind] == faults.failAt[kind]) {
            faults.failAt[kind] = 0;
            UpdateArmed(table);
            return 1;
        }
    }
    return kind != GLOBAL_LOCK_CALL && faults.allocCeiling && bytes > faults.allocCeiling;
}

// Every change of a block's size goes through here, so that the high-water mark sees each one.
void ChangeLiveBytes(GlobalTable& table, size_t before, size_t after) {
    MyShard(table).liveBytes.fetch_add(after - before, std::memory_order_relaxed);
    if (!table.peakWatched.load(std::memory_order_relaxed)) return;
    uint64_t change = after - before;
    uint64_t live = table.watchedBytes.fetch_add(change, std::memory_order_relaxed) + change;
    uint64_t peak = table.peakBytes.load(std::memory_order_relaxed);
    while (live > peak &&
           !table.peakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
    }
}

// The block's contents, behind the leading guard.
uint8_t* ContentsOf(const GlobalSlot* slot) { return slot->bytes + GUARD_BYTES; }

size_t StorageBytes(size_t size) { return GUARD_BYTES + (size ? size : 1) + GUARD_BYTES; }

// Fills both guards of a block whose storage holds size bytes of contents.
void SetGuards(uint8_t* storage, size_t size) {
    memset(storage, GUARD_FILL, GUARD_BYTES);
    memset(storage + GUARD_BYTES + (size ? size : 1), GUARD_FILL, GUARD_BYTES);
}

// Counts the block, whose slot the caller holds locked, as damaged the first time one of its
// guards is found changed.
void CheckGuards(GlobalTable& table, GlobalSlot* slot) {
    if (slot->damaged) return;
    const uint8_t* behind = ContentsOf(slot) + (slot->size ? slot->size : 1);
    for (size_t i = 0; i < GUARD_BYTES; i++) {
        if (slot->bytes[i] != GUARD_FILL || behind[i] != GUARD_FILL) {
            slot->damaged = 1;
            table.damagedBlocks.fetch_add(1, std::memory_order_relaxed);
            return;
        }
    }
}

GlobalSlot* SlotAt(GlobalTable& table, uint32_t index) {
    if (index >= MAX_CHUNKS * CHUNK_SLOTS) return nullptr;
    GlobalSlot* chunk = table.chunks[index >> CHUNK_BITS].load(std::memory_order_acquire);
    return chunk ? &chunk[index & (CHUNK_SLOTS - 1)] : nullptr;
}

// A slot no live block uses, or null when the table is full.
GlobalSlot* TakeFreeSlot(GlobalTable& table, uint32_t* index) {
    GlobalShard& shard = MyShard(table);
    TakeSpinLock(&shard.freeLock);
    if (!shard.freeSlots.empty()) {
        *index = shard.freeSlots.back();
        shard.freeSlots.pop_back();
        DropSpinLock(&shard.freeLock);
        return SlotAt(table, *index);
    }
    DropSpinLock(&shard.freeLock);
    *index = table.nextSlot.fetch_add(1, std::memory_order_relaxed);
    if (*index >= MAX_CHUNKS * CHUNK_SLOTS) return nullptr;
    std::atomic<GlobalSlot*>& chunk = table.chunks[*index >> CHUNK_BITS];
    if (!chunk.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> guard(table.chunkLock);
        if (!chunk.load(std::memory_order_relaxed)) {
            chunk.store(new GlobalSlot[CHUNK_SLOTS](), std::memory_order_release);
        }
    }
    return SlotAt(table, *index);
}

void ReturnFreeSlot(GlobalTable& table, uint32_t index) {
    GlobalShard& shard = MyShard(table);
    TakeSpinLock(&shard.freeLock);
    shard.freeSlots.push_back(index);
    DropSpinLock(&shard.freeLock);
}

// The slot a handle names, locked, when its block is live; else null and nothing locked.
GlobalSlot* LockSlot(GlobalTable& table, HGLOBAL mem) {
    uintptr_t handle = (uintptr_t)mem;
    uint32_t indexPlusOne = (uint32_t)handle;
    uint32_t generation = (uint32_t)(handle >> GENERATION_SHIFT);
    if (indexPlusOne == 0 || generation == 0) return nullptr;
    if (indexPlusOne > table.nextSlot.load(std::memory_order_relaxed)) return nullptr;
    GlobalSlot* slot = SlotAt(table, indexPlusOne - 1);
    if (!slot) return nullptr;
    TakeSpinLock(&slot->lock);
    if (slot->live && slot->generation == generation) return slot;
    DropSpinLock(&slot->lock);
    return nullptr;
}

// A slot's lock count moved between 0 and above 0, or a locked block was freed.
void CountLockedChange(GlobalTable& table, long change) {
    MyShard(table).lockedBlocks.fetch_add(change, std::memory_order_relaxed);
}

// GlobalReAlloc on a live slot, which the caller holds locked: 1 when the block has the new size.
int ResizeSlot(GlobalTable& table, GlobalSlot* slot, SIZE_T bytes, UINT flags) {
    size_t before = slot->size;
    CheckGuards(table, slot);
    if (bytes <= before) {
        // Shrinking never moves the bytes, so it is allowed while locked too; the trailing guard
        // moves up to the new end.
        slot->size = bytes;
        SetGuards(slot->bytes, bytes);
        ChangeLiveBytes(table, before, bytes);
        return 1;
    }
    // Growing may move the bytes: refused while someone holds a pointer to them.
    if (slot->lockCount > 0) return 0;
    if (FaultHits(table, GLOBAL_REALLOC_CALL, bytes)) return 0;
    if (bytes > SIZE_MAX - StorageBytes(0)) return 0;
    uint8_t* data = (uint8_t*)realloc(slot->bytes, StorageBytes(bytes));
    if (!data) return 0;
    uint8_t fill = (flags & GMEM_ZEROINIT) ? 0 : UNINITIALISED_FILL;
    memset(data + GUARD_BYTES + before, fill, bytes - before);
    SetGuards(data, bytes);
    slot->bytes = data;
    slot->size = bytes;
    ChangeLiveBytes(table, before, bytes);
    return 1;
}

}  // namespace

WS_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes) {
    GlobalTable& table = Table();
    CountCall(table, GLOBAL_ALLOC_CALL);
    if (FaultHits(table, GLOBAL_ALLOC_CALL, bytes)) return nullptr;
    // Zeros come from calloc, which takes fresh pages from the system already zero and never
    // touches them: a 4 GiB canvas of which one row is drawn costs no more than that row.
    if (bytes > SIZE_MAX - StorageBytes(0)) return nullptr;
    size_t storage = StorageBytes(bytes);
    uint8_t* data = (uint8_t*)((flags & GMEM_ZEROINIT) ? calloc(storage, 1) : malloc(storage));
    if (!data) return nullptr;
    if (!(flags & GMEM_ZEROINIT)) memset(data + GUARD_BYTES, UNINITIALISED_FILL, bytes ? bytes : 1);
    SetGuards(data, bytes);
    uint32_t index;
    GlobalSlot* slot = TakeFreeSlot(table, &index);
    if (!slot) {
        free(data);
        return nullptr;
    }
    uint32_t generation;
    TakeSpinLock(&slot->lock);
    slot->bytes = data;
    slot->size = bytes;
    slot->lockCount = 0;
    slot->live = 1;
    slot->damaged = 0;
    if (++slot->generation == 0) slot->generation = 1;
    generation = slot->generation;
    DropSpinLock(&slot->lock);
    MyShard(table).liveBlocks.fetch_add(1, std::memory_order_relaxed);
    ChangeLiveBytes(table, 0, bytes);
    return (HGLOBAL)(((uintptr_t)generation << GENERATION_SHIFT) | (index + 1));
}

WS_API void* GlobalLock(HGLOBAL mem) {
    GlobalTable& table = Table();
    CountCall(table, GLOBAL_LOCK_CALL);
    if (FaultHits(table, GLOBAL_LOCK_CALL, 0)) return nullptr;
    GlobalSlot* slot = LockSlot(table, mem);
    if (!slot) return nullptr;
    int first = slot->lockCount++ == 0;
    void* bytes = ContentsOf(slot);
    DropSpinLock(&slot->lock);
    if (first) CountLockedChange(table, 1);
    return bytes;
}

WS_API BOOL GlobalUnlock(HGLOBAL mem) {
    GlobalTable& table = Table();
    CountCall(table, GLOBAL_UNLOCK_CALL);
    GlobalSlot* slot = LockSlot(table, mem);
    if (!slot) return FALSE;
    if (slot->lockCount == 0) {
        DropSpinLock(&slot->lock);
        return FALSE;
    }
    CheckGuards(table, slot);
    int stillLocked = --slot->lockCount > 0;
    DropSpinLock(&slot->lock);
    if (!stillLocked) CountLockedChange(table, -1);
    return stillLocked;
}

WS_API HGLOBAL GlobalFree(HGLOBAL mem) {
    GlobalTable& table = Table();
    if (!mem) return nullptr;
    CountCall(table, GLOBAL_FREE_CALL);
    GlobalSlot* slot = LockSlot(table, mem);
    if (!slot) return mem;
    CheckGuards(table, slot);
    // As on Windows, a locked block is freed too; the leak checks see the lock that was lost.
    int wasLocked = slot->lockCount > 0;
    uint8_t* bytes = slot->bytes;
    size_t size = slot->size;
    slot->live = 0;
    slot->bytes = nullptr;
    DropSpinLock(&slot->lock);
    free(bytes);
    if (wasLocked) CountLockedChange(table, -1);
    MyShard(table).liveBlocks.fetch_sub(1, std::memory_order_relaxed);
    ChangeLiveBytes(table, size, 0);
    ReturnFreeSlot(table, (uint32_t)(uintptr_t)mem - 1);
    return nullptr;
}

WS_API SIZE_T GlobalSize(HGLOBAL mem) {
    GlobalTable& table = Table();
    CountCall(table, GLOBAL_SIZE_CALL);
    GlobalSlot* slot = LockSlot(table, mem);
    if (!slot) return 0;
    SIZE_T size = slot->size;
    DropSpinLock(&slot->lock);
    return size;
}

WS_API UINT GlobalFlags(HGLOBAL mem) {
    GlobalTable& table = Table();
    CountCall(table, GLOBAL_FLAGS_CALL);
    GlobalSlot* slot = LockSlot(table, mem);
    if (!slot) return GMEM_INVALID_HANDLE;
    int count = slot->lockCount;
    DropSpinLock(&slot->lock);
    return count < (int)GMEM_LOCKCOUNT ? (UINT)count : GMEM_LOCKCOUNT;
}

WS_API HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags) {
    GlobalTable& table = Table();
    CountCall(table, GLOBAL_REALLOC_CALL);
    GlobalSlot* slot = LockSlot(table, mem);
    if (!slot) return nullptr;
    HGLOBAL result = ResizeSlot(table, slot, bytes, flags) ? mem : nullptr;
    DropSpinLock(&slot->lock);
    return result;
}

WS_API int CountLiveGlobalBlocks(void) {
    auto liveBlocks = [](GlobalShard& shard) -> std::atomic<long>& { return shard.liveBlocks; };
    return (int)SumShards(Table(), liveBlocks);
}

WS_API int CountLockedGlobalBlocks(void) {
    auto lockedBlocks = [](GlobalShard& shard) -> std::atomic<long>& { return shard.lockedBlocks; };
    return (int)SumShards(Table(), lockedBlocks);
}

WS_API long CountGlobalCalls(GlobalCallKind kind) {
    if ((unsigned)kind >= GLOBAL_CALL_KINDS) return 0;
    auto calls = [kind](GlobalShard& shard) -> std::atomic<long>& { return shard.calls[kind]; };
    return SumShards(Table(), calls);
}

WS_API int CountGlobalAllocs(void) { return (int)CountGlobalCalls(GLOBAL_ALLOC_CALL); }

WS_API int CountGlobalLocks(void) { return (int)CountGlobalCalls(GLOBAL_LOCK_CALL); }

namespace {

// Arms GlobalAlloc's or GlobalLock's fault for the n-th call from now; 0 disarms it.
void ArmFault(GlobalCallKind kind, int n) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.faults.lock);
    table.faults.failAt[kind] = n > 0 ? n : 0;
    table.faults.callsSinceArmed[kind] = 0;
    UpdateArmed(table);
}

}  // namespace

WS_API void FailGlobalAllocAt(int n) { ArmFault(GLOBAL_ALLOC_CALL, n); }

WS_API void FailGlobalLockAt(int n) { ArmFault(GLOBAL_LOCK_CALL, n); }

WS_API void FailGlobalAllocsAbove(SIZE_T bytes) {
    GlobalTable& table = Table();
    std::lock_guard<std::mutex> guard(table.faults.lock);
    table.faults.allocCeiling = bytes;
    UpdateArmed(table);
}

WS_API void ResetGlobalFaults(void) {
    GlobalTable& table = Table();
    for (GlobalShard& shard : table.shards) {
        for (std::atomic<long>& calls : shard.calls) calls.store(0, std::memory_order_relaxed);
    }
    ArmFault(GLOBAL_ALLOC_CALL, 0);
    ArmFault(GLOBAL_LOCK_CALL, 0);
    FailGlobalAllocsAbove(0);
}

WS_API uint64_t CountLiveGlobalBytes(void) {
    uint64_t sum = 0;
    for (GlobalShard& shard : Table().shards)
        sum += shard.liveBytes.load(std::memory_order_relaxed);
    return sum;
}

WS_API uint64_t PeakGlobalBytes(void) { return Table().peakBytes.load(std::memory_order_relaxed); }

// The sum every change then keeps beside the shards' starts from theirs: only the calls that
// watch the peak pay for one counter that every thread changes.
WS_API void ResetGlobalPeak(void) {
    GlobalTable& table = Table();
    uint64_t live = CountLiveGlobalBytes();
    table.watchedBytes.store(live, std::memory_order_relaxed);
    table.peakBytes.store(live, std::memory_order_relaxed);
    table.peakWatched.store(1, std::memory_order_relaxed);
}

WS_API int CountDamagedGlobalBlocks(void) {
    GlobalTable& table = Table();
    uint32_t slots = table.nextSlot.load(std::memory_order_relaxed);
    for (uint32_t index = 0; index < slots; index++) {
        GlobalSlot* slot = SlotAt(table, index);
        if (!slot) continue;
        TakeSpinLock(&slot->lock);
        if (slot->live) CheckGuards(table, slot);
        DropSpinLock(&slot->lock);
    }
    return table.damagedBlocks.load(std::memory_order_relaxed);
}

WS_API int ListLiveGlobalBlocks(HGLOBAL* handles, int capacity) {
    GlobalTable& table = Table();
    uint32_t slots = table.nextSlot.load(std::memory_order_relaxed);
    int count = 0;
    for (uint32_t index = 0; index < slots; index++) {
        GlobalSlot* slot = SlotAt(table, index);
        if (!slot) continue;
        TakeSpinLock(&slot->lock);
        if (slot->live) {
            uintptr_t handle = ((uintptr_t)slot->generation << GENERATION_SHIFT) | (index + 1);
            if (count < capacity) handles[count] = (HGLOBAL)handle;
            count++;
        }
        DropSpinLock(&slot->lock);
    }
    return count;
}
