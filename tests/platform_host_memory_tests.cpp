// Tests of the POSIX movable global memory: lock counts, stale and unknown handles, zero-fill,
// reallocation, the injected failures, the counters and guard bytes the leak checks rely on, the
// high-water mark of live bytes the benchmark reads, and the string helpers of the same layer.
#include <string.h>

#include <thread>
#include <vector>

#include "test_support.h"
#include "ws_controls.h"

namespace {

// Takes blocks through allocation, locking, resizing and freeing, and checks return values,
// contents and counters along the way. The counters and the injected faults belong to the whole
// process rather than to a test, so tests compare with a value read beforehand or reset them
// first. The fixture skips its tests where there are no counters, and a skip in SetUp keeps the
// body from running. The guard byte and string tests stand outside the fixture, and the guard byte
// test makes the same check itself.
class GlobalMemoryTest : public LeakCheckedTest {
protected:
    void SetUp() override {
        LeakCheckedTest::SetUp();
        if (!HaveGlobalCounters()) GTEST_SKIP() << "the real kernel has no counters";
    }
};

TEST_F(GlobalMemoryTest, LockCountNestsAndUnlockTellsWhetherStillLocked) {
    HGLOBAL block = GlobalAlloc(GHND, 16);
    ASSERT_NE(block, nullptr);
    void* first = GlobalLock(block);
    void* second = GlobalLock(block);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    // Counts blocks, not locks: one block locked twice is 1, while the lock count in its flags is
    // 2.
    EXPECT_EQ(CountLockedGlobalBlocks(), 1);
    EXPECT_EQ(GlobalFlags(block) & GMEM_LOCKCOUNT, 2u);
    EXPECT_NE(GlobalUnlock(block), FALSE);  // one lock left
    EXPECT_EQ(CountLockedGlobalBlocks(), 1);
    // FALSE is the normal answer when the last lock goes. It is also the answer for a block that
    // was not locked, so the result alone cannot tell the two apart.
    EXPECT_EQ(GlobalUnlock(block), FALSE);  // count reached 0
    EXPECT_EQ(CountLockedGlobalBlocks(), 0);
    EXPECT_EQ(GlobalFlags(block), 0u);
    EXPECT_EQ(GlobalUnlock(block), FALSE);  // not locked: the count stays at 0
    // GlobalFree answers null on success and the handle itself on failure.
    EXPECT_EQ(GlobalFree(block), nullptr);
}

TEST_F(GlobalMemoryTest, StaleAndUnknownHandlesFailWithoutHarm) {
    HGLOBAL freed = GlobalAlloc(GHND, 8);
    ASSERT_EQ(GlobalFree(freed), nullptr);
    HGLOBAL kept = MakeMemoryBlock(Bytes{1, 2, 3});
    int live = CountLiveGlobalBlocks();
    // A value that no GlobalAlloc call returned.
    HGLOBAL unknown = (HGLOBAL)(uintptr_t)0x7ffe1234;
    for (HGLOBAL bad : {freed, unknown}) {
        SCOPED_TRACE((uintptr_t)bad);
        EXPECT_EQ(GlobalLock(bad), nullptr);
        EXPECT_EQ(GlobalUnlock(bad), FALSE);
        EXPECT_EQ(GlobalSize(bad), 0u);
        EXPECT_EQ(GlobalFlags(bad), GMEM_INVALID_HANDLE);
        EXPECT_EQ(GlobalReAlloc(bad, 64, GHND), nullptr);
        // Getting the handle back means that nothing was freed.
        EXPECT_EQ(GlobalFree(bad), bad);
    }
    EXPECT_EQ(GlobalLock(nullptr), nullptr);
    EXPECT_EQ(GlobalFree(nullptr), nullptr);  // as on Windows: nothing to free
    EXPECT_EQ(CountLiveGlobalBlocks(), live);
    // A live block beside the bad handles must keep its contents through all these refused calls.
    EXPECT_EQ(ReadMemoryBlock(kept), (Bytes{1, 2, 3}));
    GlobalFree(kept);
}

TEST_F(GlobalMemoryTest, HandlesAreNeverReused) {
    HGLOBAL first = GlobalAlloc(GHND, 4);
    GlobalFree(first);
    HGLOBAL second = GlobalAlloc(GHND, 4);
    EXPECT_NE(first, second);
    // The old handle has to stay dead while the second block lives. Were it reused, a stale handle
    // would reach the bytes of another block.
    EXPECT_EQ(GlobalLock(first), nullptr);
    GlobalFree(second);
}

TEST_F(GlobalMemoryTest, ZeroFillOnlyWhenAsked) {
    const size_t size = 300;
    struct Case {
        UINT flags;
        bool zeroed;
    } cases[] = {{GHND, true}, {GMEM_ZEROINIT, true}, {GMEM_MOVEABLE, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        HGLOBAL block = GlobalAlloc(c.flags, size);
        EXPECT_EQ(GlobalSize(block), size);
        Bytes contents = ReadMemoryBlock(block);
        // Checked both ways: without the zero flag the contents must differ from zeros, so code
        // that wrongly counts on zeros has a chance to be noticed.
        EXPECT_EQ(contents == Bytes(size, 0), c.zeroed);
        GlobalFree(block);
    }
}

TEST_F(GlobalMemoryTest, ZeroByteBlockStillLocks) {
    HGLOBAL block = GlobalAlloc(GHND, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalSize(block), 0u);
    // Callers take a null pointer for a failed lock, so even an empty block needs an address.
    EXPECT_NE(GlobalLock(block), nullptr);
    GlobalUnlock(block);
    GlobalFree(block);
}

TEST_F(GlobalMemoryTest, ReAllocKeepsContentsAndZeroFillsGrowth) {
    HGLOBAL block = MakeMemoryBlock(Bytes{9, 8, 7, 6});
    // The handle stays the same although the bytes may move, which is why callers keep the handle
    // and lock again.
    ASSERT_EQ(GlobalReAlloc(block, 100000, GMEM_MOVEABLE | GMEM_ZEROINIT), block);
    Bytes grown = ReadMemoryBlock(block);
    ASSERT_EQ(grown.size(), 100000u);
    Bytes expected(100000, 0);
    expected[0] = 9, expected[1] = 8, expected[2] = 7, expected[3] = 6;
    EXPECT_EQ(grown, expected);
    // Shrinking cuts from the end and keeps the first two bytes.
    ASSERT_EQ(GlobalReAlloc(block, 2, GMEM_MOVEABLE), block);
    EXPECT_EQ(ReadMemoryBlock(block), (Bytes{9, 8}));
    GlobalFree(block);
}

TEST_F(GlobalMemoryTest, LockedBlockShrinksInPlaceButDoesNotGrow) {
    HGLOBAL block = MakeMemoryBlock(Bytes(64, 5));
    uint8_t* bytes = (uint8_t*)GlobalLock(block);
    // Growing might move the bytes away from under the pointer already handed out, so it is
    // refused while the lock is held, even with GHND.
    EXPECT_EQ(GlobalReAlloc(block, 1 << 20, GHND), nullptr);
    EXPECT_EQ(GlobalSize(block), 64u);
    EXPECT_EQ(GlobalReAlloc(block, 32, GHND), block);
    // This is a second lock on the block, hence the two unlocks below.
    EXPECT_EQ(GlobalLock(block), bytes);  // the caller's pointer stays good
    // Byte 31 is the last one left after the shrink to 32.
    EXPECT_EQ(bytes[31], 5);
    GlobalUnlock(block);
    GlobalUnlock(block);
    EXPECT_EQ(GlobalSize(block), 32u);
    GlobalFree(block);
}

TEST_F(GlobalMemoryTest, FreeingLockedBlockReleasesItsLock) {
    HGLOBAL block = GlobalAlloc(GHND, 8);
    GlobalLock(block);
    // Read while the block is live and locked, so after the free it has to be one lower.
    int live = CountLiveGlobalBlocks();
    EXPECT_EQ(GlobalFree(block), nullptr);
    EXPECT_EQ(CountLiveGlobalBlocks(), live - 1);
    EXPECT_EQ(CountLockedGlobalBlocks(), 0);
}

// Outside the leak-checked fixture, whose check after the test would take the damage done here
// on purpose for a fault.
TEST(GlobalMemoryGuards, WriteJustOutsideTheContentsIsFoundAndOneInsideIsNot) {
    if (!HaveGlobalCounters()) GTEST_SKIP() << "the real kernel has no guard bytes";
    struct GuardCase {
        const char* name;
        SIZE_T resizeTo;  // 0: the block keeps its 16 bytes
        long offset;      // of the byte written, from the contents' start
        bool damages;
    };
    // The guard follows the current size. After a shrink from 16 to 8, byte 8 no longer belongs to
    // the contents, so a write there counts as damage; after a growth to 40, byte 39 is content
    // and byte 40 is not.
    const GuardCase cases[] = {
        {"the last byte", 0, 15, false},
        {"the byte behind the end", 0, 16, true},
        {"the byte before the start", 0, -1, true},
        {"the old end after a shrink", 8, 8, true},
        {"the new last byte after a growth", 40, 39, false},
        {"the byte behind the end after a growth", 40, 40, true},
    };
    for (const GuardCase& c : cases) {
        SCOPED_TRACE(c.name);
        HGLOBAL block = GlobalAlloc(GHND, 16);
        if (c.resizeTo) {
            ASSERT_EQ(GlobalReAlloc(block, c.resizeTo, GHND), block);
        }
        // Damage found in earlier rounds stays counted, so each round compares with its own
        // starting value.
        int damaged = CountDamagedGlobalBlocks();
        uint8_t* bytes = (uint8_t*)GlobalLock(block);
        ASSERT_NE(bytes, nullptr);
        bytes[c.offset] = 0x5A;
        GlobalUnlock(block);
        // The damage is found while the block is still live, with no need to free it first.
        EXPECT_EQ(CountDamagedGlobalBlocks(), damaged + (c.damages ? 1 : 0));
        GlobalFree(block);
        // Freeing a damaged block neither forgets the damage nor counts it a second time.
        EXPECT_EQ(CountDamagedGlobalBlocks(), damaged + (c.damages ? 1 : 0)) << "counted once";
    }
}

// Each row pairs the function that arms a fault with the counter and a single try of the call it
// concerns, so both kinds go through the same steps.
TEST_F(GlobalMemoryTest, InjectedFailureHitsOnlyTheNthCallFromNow) {
    struct Case {
        const char* name;
        void (*arm)(int);
        int (*calls)(void);
        bool (*attempt)(HGLOBAL scratch);  // one call of the function under test
    } cases[] = {
        {"alloc", FailGlobalAllocAt, CountGlobalAllocs,
         [](HGLOBAL) {
             HGLOBAL block = GlobalAlloc(GHND, 4);
             // After a failed allocation this passes null, which is harmless: there is nothing to
             // free.
             GlobalFree(block);
             return block != nullptr;
         }},
        {"lock", FailGlobalLockAt, CountGlobalLocks,
         [](HGLOBAL scratch) {
             void* bytes = GlobalLock(scratch);
             if (bytes) GlobalUnlock(scratch);
             return bytes != nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetGlobalFaults();
        // Allocated before the count is read, so that it shifts neither the count nor the fault.
        HGLOBAL scratch = GlobalAlloc(GHND, 4);
        EXPECT_TRUE(c.attempt(scratch));  // calls before arming do not count towards n
        int before = c.calls();
        // The next call passes and the one after it fails.
        c.arm(2);
        EXPECT_TRUE(c.attempt(scratch));
        EXPECT_FALSE(c.attempt(scratch));
        EXPECT_TRUE(c.attempt(scratch));  // only that one
        // The failed call is counted as well.
        EXPECT_EQ(c.calls(), before + 3);
        c.arm(1);
        // Takes back the fault armed just before and sets the counts to 0, so the next attempt
        // succeeds and is call 1.
        ResetGlobalFaults();
        EXPECT_TRUE(c.attempt(scratch));
        EXPECT_EQ(c.calls(), 1);
        GlobalFree(scratch);
    }
}

TEST_F(GlobalMemoryTest, PeakFollowsEverySizeChangeAndRestartsFromTheLiveBytes) {
    // Other blocks may be live already, so all sizes below are relative to this one.
    uint64_t base = CountLiveGlobalBytes();
    // The mark restarts at the bytes now live, not at 0.
    ResetGlobalPeak();
    EXPECT_EQ(PeakGlobalBytes(), base);

    HGLOBAL first = GlobalAlloc(GHND, 1000);
    HGLOBAL second = GlobalAlloc(GMEM_MOVEABLE, 500);
    HGLOBAL empty = GlobalAlloc(GHND, 0);  // its 1 byte of room is not a byte of the block
    EXPECT_EQ(CountLiveGlobalBytes(), base + 1500);
    GlobalFree(first);
    EXPECT_EQ(CountLiveGlobalBytes(), base + 500);
    EXPECT_EQ(PeakGlobalBytes(), base + 1500);  // a free lowers the live bytes, not the mark

    ASSERT_EQ(GlobalReAlloc(second, 3000, GHND), second);
    // The 500 bytes are replaced by 3000. The mark counts the new size alone, not both sizes
    // together, which would give 3500.
    EXPECT_EQ(PeakGlobalBytes(), base + 3000);
    ASSERT_EQ(GlobalReAlloc(second, 10, GHND), second);
    EXPECT_EQ(CountLiveGlobalBytes(), base + 10);

    // What fails takes nothing: an injected allocation failure, growing a locked block, a stale
    // handle.
    FailGlobalAllocAt(1);
    EXPECT_EQ(GlobalAlloc(GHND, 1 << 20), nullptr);
    GlobalLock(second);
    EXPECT_EQ(GlobalReAlloc(second, 1 << 20, GHND), nullptr);
    GlobalUnlock(second);
    EXPECT_EQ(GlobalReAlloc(first, 1 << 20, GHND), nullptr);
    EXPECT_EQ(GlobalFree(first), first);
    EXPECT_EQ(CountLiveGlobalBytes(), base + 10);
    EXPECT_EQ(PeakGlobalBytes(), base + 3000);

    ResetGlobalPeak();
    // Only the 10 bytes of second are live now, as empty adds none.
    EXPECT_EQ(PeakGlobalBytes(), base + 10);
    GlobalFree(second);
    GlobalFree(empty);
    EXPECT_EQ(CountLiveGlobalBytes(), base);
    EXPECT_EQ(PeakGlobalBytes(), base + 10);
}

TEST_F(GlobalMemoryTest, CeilingFailsLargerBlocksAndGrowthUntilTheReset) {
    // The limit itself is still allowed: 64 bytes pass and 65 fail, for a new block as well as for
    // a resize.
    FailGlobalAllocsAbove(64);
    HGLOBAL block = GlobalAlloc(GHND, 64);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalAlloc(GHND, 65), nullptr);
    EXPECT_EQ(GlobalReAlloc(block, 65, GHND), nullptr);
    // A refused growth leaves the block at its old size and still valid.
    EXPECT_EQ(GlobalSize(block), 64u);
    EXPECT_EQ(GlobalReAlloc(block, 8, GHND), block);  // shrinking is no allocation
    ResetGlobalFaults();
    // The same growth that was refused above passes once the ceiling is gone.
    EXPECT_EQ(GlobalReAlloc(block, 65, GHND), block);
    GlobalFree(block);
}

TEST_F(GlobalMemoryTest, ConcurrentUseKeepsTheTableConsistent) {
    const int threads = 8;
    const int rounds = 3000;
    std::vector<std::thread> workers;
    // Each worker writes only its own element and the main thread reads them after the joins, so
    // no lock is needed.
    std::vector<int> failures(threads, 0);
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([t, &failures] {
            for (int i = 0; i < rounds; i++) {
                // Sizes run from 1 to 97, so byte 0 exists and the resize to 200 is always a
                // growth.
                HGLOBAL block = GlobalAlloc(GHND, 1 + (size_t)(i % 97));
                uint8_t* bytes = (uint8_t*)GlobalLock(block);
                if (!bytes) {
                    failures[t]++;
                    continue;
                }
                bytes[0] = (uint8_t)t;
                GlobalUnlock(block);
                if (GlobalReAlloc(block, 200, GHND) != block) failures[t]++;
                bytes = (uint8_t*)GlobalLock(block);
                // The thread's own number has to survive the resize. Another value would mean that
                // two threads got hold of the same bytes.
                if (!bytes || bytes[0] != (uint8_t)t) failures[t]++;
                GlobalUnlock(block);
                if (GlobalFree(block) != nullptr) failures[t]++;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    for (int t = 0; t < threads; t++) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Counters are kept per thread and added up when read: a block allocated and locked on one
// thread and unlocked and freed on another leaves them where they were, every operation counts
// under its own kind wherever it ran, and a fault armed on one thread hits the n-th call made on
// another.
TEST_F(GlobalMemoryTest, CountersAndFaultsHoldAcrossThreads) {
    // Sets the call counts to 0 as well, so the table below holds only the calls of this test.
    ResetGlobalFaults();
    int live = CountLiveGlobalBlocks();
    int locked = CountLockedGlobalBlocks();
    uint64_t bytes = CountLiveGlobalBytes();
    HGLOBAL first = GlobalAlloc(GMEM_MOVEABLE, 100);
    ASSERT_NE(GlobalLock(first), nullptr);
    HGLOBAL second = nullptr;
    // Armed after the allocation of first, which therefore does not count towards 3.
    FailGlobalAllocAt(3);
    std::vector<bool> allocated;
    std::thread([&] {
        EXPECT_EQ(GlobalSize(first), 100u);
        // The one lock taken on the main thread is visible from this one.
        EXPECT_EQ(GlobalFlags(first), 1u);
        EXPECT_EQ(GlobalUnlock(first), FALSE);
        EXPECT_EQ(GlobalFree(first), nullptr);
        second = GlobalAlloc(GHND, 50);
        GlobalLock(second);
        EXPECT_EQ(GlobalReAlloc(second, 40, GHND), second);
        for (int i = 0; i < 2; i++) {
            HGLOBAL block = GlobalAlloc(GHND, 8);
            allocated.push_back(block != nullptr);
            GlobalFree(block);
        }
    }).join();
    EXPECT_EQ(allocated, (std::vector<bool>{true, false}));  // the 2nd and 3rd since arming
    EXPECT_EQ(CountLiveGlobalBlocks(), live + 1);
    // The lock on first was given back, while second is still locked.
    EXPECT_EQ(CountLockedGlobalBlocks(), locked + 1);
    EXPECT_EQ(CountLiveGlobalBytes(), bytes + 40);

    // The allocations are first, second and the two in the loop, with the failed one included. The
    // frees are first and the loop's one real block: the loop's second round passes null to
    // GlobalFree, and that is not counted.
    const struct {
        GlobalCallKind kind;
        long calls;
    } expected[] = {
        {GLOBAL_ALLOC_CALL, 4}, {GLOBAL_LOCK_CALL, 2}, {GLOBAL_UNLOCK_CALL, 1},
        {GLOBAL_SIZE_CALL, 1},  {GLOBAL_FREE_CALL, 2}, {GLOBAL_REALLOC_CALL, 1},
        {GLOBAL_FLAGS_CALL, 1},
    };
    for (const auto& e : expected) EXPECT_EQ(CountGlobalCalls(e.kind), e.calls) << e.kind;
    EXPECT_EQ(CountGlobalAllocs(), 4);

    GlobalFree(second);  // still locked: freeing it releases the lock too
    EXPECT_EQ(CountLiveGlobalBlocks(), live);
    EXPECT_EQ(CountLockedGlobalBlocks(), locked);
    EXPECT_EQ(CountLiveGlobalBytes(), bytes);
}

TEST(KernelStrings, LengthsAndComparison) {
    EXPECT_EQ(lstrlenA(nullptr), 0);
    EXPECT_EQ(lstrlenA(""), 0);
    EXPECT_EQ(lstrlenA("GIF89a"), 6);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(lstrlenW(ToWide("").c_str()), 0);
    // One unit each for the first two characters and a surrogate pair for the last: 1 + 1 + 2.
    EXPECT_EQ(lstrlenW(ToWide("a\u00e9\U0001F600").c_str()), 4);  // UTF-16 units, not characters

    // Null equals null and sorts before every string, even the empty one, and a string sorts
    // before a longer one that begins with it.
    struct Case {
        const char* first;
        const char* second;
        int sign;
    } cases[] = {
        {"GIF89a", "GIF89a", 0},
        {"GIF87a", "GIF89a", -1},
        {"GIF89a", "GIF87a", 1},
        {"GIF8", "GIF89a", -1},
        {"", "", 0},
        {nullptr, nullptr, 0},
        {nullptr, "", -1},
        {"", nullptr, 1},
    };
    for (const Case& c : cases) {
        int order = lstrcmpA(c.first, c.second);
        // Reduces the result to -1, 0 or 1, so the test relies on its sign and not on its size.
        EXPECT_EQ((order > 0) - (order < 0), c.sign)
            << (c.first ? c.first : "(null)") << " vs " << (c.second ? c.second : "(null)");
    }
}

}  // namespace
