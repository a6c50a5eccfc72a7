// Tests of the host library's dialog, progress and status calls, its two DIB services, and the
// controls tests steer it with: cancelling, failing writes, short reads, the trace and the call
// log, and their reset.
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "ws_controls.h"

namespace {

// Drives the host calls and compares their answers, their call counts, the call log and what the
// hooks received with fixed expectations. The hooks are plain functions, so they leave what they
// get in the namespace-level traced and progressSeen, and progressAnswer decides what the progress
// hook returns. The fixture puts these three back before a test. Faults given by number count from
// the last reset, not from the arming, so a call made earlier in a test moves the one that is hit.
std::vector<std::string> traced;
// Keeps a copy of the text, so the record does not depend on how long the host leaves line valid.
void RecordTrace(const char* line) { traced.push_back(line); }

// One report as the hook received it. The 0 and 100 that the tests also pass to PercentProgress do
// not reach the hook, so nothing here can check them.
struct ProgressSeen {
    int done, total;
    uint64_t context;
};
std::vector<ProgressSeen> progressSeen;
// Becomes the result of PercentProgress when the hook is asked: 1 goes on, 0 cancels.
int progressAnswer = 1;
int RecordProgress(int done, int total, uint64_t context) {
    progressSeen.push_back(ProgressSeen{done, total, context});
    return progressAnswer;
}

class HostControlsTest : public LeakCheckedTest {
protected:
    // These variables outlive the fixture object: without this, a test that ends with
    // progressAnswer at 0 would cancel the reports of the next one.
    void SetUp() override {
        LeakCheckedTest::SetUp();
        traced.clear();
        progressSeen.clear();
        progressAnswer = 1;
    }
};

// Unset has to be -1 because 0 is itself a status, that of success. The numbers 6 and 0 also pin
// the values of the two constants.
TEST_F(HostControlsTest, LastStatusStartsUnsetAndFollowsEachCall) {
    EXPECT_EQ(GetLastHostStatus(), -1);
    SetErrorStatus(STATUS_FAILURE);
    EXPECT_EQ(GetLastHostStatus(), 6);
    SetErrorStatus(STATUS_SUCCESS);
    EXPECT_EQ(GetLastHostStatus(), 0);
    ResetHostControls();
    EXPECT_EQ(GetLastHostStatus(), -1);
}

TEST_F(HostControlsTest, TraceFollowsDialogProgressAndStatusInOrder) {
    SetHostTraceHook(RecordTrace);
    SetErrorStatus(6);
    EXPECT_EQ(PercentDlgOpen(1, 2, 3), 1);
    EXPECT_EQ(PercentProgress(1, 4, 0, 100, 0), 1);
    EXPECT_EQ(PercentProgress(4, 4, 0, 100, 0), 1);
    PercentDlgClose();
    SetErrorStatus(0);
    FailDialogOpen(1);
    // A refused open is still traced, but there is no dialog to close, so the expected trace goes
    // from "dialog open" straight to "status 2".
    EXPECT_EQ(PercentDlgOpen(1, 2, 3), 0);
    SetErrorStatus(2);
    EXPECT_EQ(traced,
              (std::vector<std::string>{"status 6", "dialog open", "progress 1 4", "progress 4 4",
                                        "dialog close", "status 0", "dialog open", "status 2"}));
    // Takes the refusal back. These last calls come after the comparison, so their own trace lines
    // are not part of it.
    FailDialogOpen(0);
    EXPECT_EQ(PercentDlgOpen(0, 0, 0), 1);
    PercentDlgClose();
}

TEST_F(HostControlsTest, ProgressHookSeesReportsWhereThereIsSomewhereToShowThem) {
    SetHostProgressHook(RecordProgress);
    EXPECT_EQ(PercentProgress(1, 9, 0, 100, 0), 1);  // no dialog, no context: not shown
    EXPECT_TRUE(progressSeen.empty());
    // A context other than 0 is enough for the hook to be asked, even with no dialog open.
    EXPECT_EQ(PercentProgress(2, 9, 0, 100, 77), 1);
    // From here the open dialog is what lets reports with context 0 through.
    PercentDlgOpen(0, 0, 0);
    EXPECT_EQ(PercentProgress(3, 9, 0, 100, 0), 1);
    progressAnswer = 0;  // the user presses Cancel
    EXPECT_EQ(PercentProgress(4, 9, 0, 100, 0), 0);
    PercentDlgClose();
    // Four reports were made and the first was not shown, so entries 0, 1 and 2 hold done 2, 3 and
    // 4.
    ASSERT_EQ(progressSeen.size(), 3u);
    EXPECT_EQ(progressSeen[0].done, 2);
    EXPECT_EQ(progressSeen[0].context, 77u);
    EXPECT_EQ(progressSeen[2].done, 4);
    EXPECT_EQ(progressSeen[2].total, 9);
    SetHostProgressHook(nullptr);
    // With no hook the answer is 1 again, although progressAnswer is still 0.
    EXPECT_EQ(PercentProgress(5, 9, 0, 100, 77), 1);
}

TEST_F(HostControlsTest, CancelAnswersZeroAtTheKthReportOnly) {
    SetHostProgressHook(RecordProgress);
    PercentProgress(1, 5, 0, 100, 1);  // counts towards k: calls since the reset
    CancelProgressAt(3);
    std::vector<int> answers;
    // The call before the arming was number 1, so done 2 is the second call and done 3 the third:
    // it alone answers 0.
    for (int done = 2; done <= 5; done++) answers.push_back(PercentProgress(done, 5, 0, 100, 1));
    EXPECT_EQ(answers, (std::vector<int>{1, 0, 1, 1}));
    EXPECT_EQ(progressSeen.size(), 5u);  // the hook still sees the cancelled report
    EXPECT_EQ(CountHostCalls("PercentProgress"), 5);
}

// Both kinds of stream take the same faults: the k-th write since the reset fails and writes
// nothing, the k-th read gives one byte fewer than asked; the calls around them are untouched.
TEST_F(HostControlsTest, InjectedWriteFailureAndShortReadHitTheKthCall) {
    std::string path = TempPath("faults.bin");
    for (int memory = 0; memory < 2; memory++) {
        SCOPED_TRACE(memory ? "memory" : "file");
        // Starts the counts again for the second stream. Without it the file round's writes would
        // count too, and write 2 would already be past.
        ResetHostControls();
        HDATAFILE file =
            memory ? DataFileCreateOpenEx(nullptr) : DataFileCreateOpenEx(ToWide(path).c_str());
        FailWriteAt(2);
        const uint8_t bytes[] = {10, 20, 30, 40};
        EXPECT_EQ(__hwriteEx(file, bytes, 1), 1);
        EXPECT_EQ(__hwriteEx(file, bytes + 1, 1), 0);
        EXPECT_EQ(__hwriteEx(file, bytes + 2, 2), 2);
        // Only 10, 30 and 40 were stored: the failed write of 20 added nothing and did not move
        // the position.
        EXPECT_EQ(DataFileSizeEx(file), 3u);

        ShortReadAt(2);
        // The writes left the position at the end, so reading has to start over from byte 0.
        __llseekEx(file, 0, 0);
        uint8_t got[4] = {0, 0, 0, 0};
        EXPECT_EQ(__hreadEx(file, got, 1), 1);
        // Asks for two bytes and gets only 30. The position moves by the one byte delivered, so
        // the next read finds 40.
        EXPECT_EQ(__hreadEx(file, got + 1, 2), 1);
        EXPECT_EQ(__hreadEx(file, got + 2, 1), 1);
        EXPECT_EQ(Bytes(got, got + 3), (Bytes{10, 30, 40}));
        DataFileCloseEx(file, nullptr);
    }
}

// Calls are counted on the thread that makes them: those made on other threads before the fault
// was armed count towards k too, and the count adds them all up.
TEST_F(HostControlsTest, CallsOnOtherThreadsCountTowardsTheKthCall) {
    HDATAFILE file = DataFileCreateOpenEx(nullptr);
    const uint8_t byte = 1;
    // Joining before the fault is armed fixes the order: these are writes 1 and 2.
    std::thread([&] {
        for (int i = 0; i < 2; i++) EXPECT_EQ(__hwriteEx(file, &byte, 1), 1);
    }).join();
    FailWriteAt(4);
    std::vector<int32_t> written;
    std::thread([&] {
        for (int i = 0; i < 3; i++) written.push_back(__hwriteEx(file, &byte, 1));
    }).join();
    // These are writes 3, 4 and 5 since the reset, and the fourth is the one that fails.
    EXPECT_EQ(written, (std::vector<int32_t>{1, 0, 1}));
    // The failed write counts as a call too: 2 + 3.
    EXPECT_EQ(CountHostCalls("__hwriteEx"), 5);
    DataFileCloseEx(file, nullptr);
}

TEST_F(HostControlsTest, CallLogListsEveryHostCallInItsDocumentedForm) {
    HGLOBAL dib = MakeMemoryBlock(Bytes(40, 0));
    SetErrorStatus(3);  // before recording: counted, not logged
    RecordHostCalls(1);
    SetErrorStatus(6);
    PercentDlgOpen(1, 2, 3);
    PercentProgress(2, 4, 0, 100, 99);
    GetImageKind(dib);
    BITMAPINFOHEADER header = {};
    DibNumColors(&header);
    HDATAFILE file = DataFileCreateOpenEx(nullptr);
    uint8_t byte = 1;
    __hwriteEx(file, &byte, 1);
    __llseekEx(file, -1, 2);
    std::vector<uint8_t> chunk(32767);
    // The stream holds a single byte, but the log shows the length asked for. The buffer still has
    // to have room for all of it.
    __hreadEx(file, chunk.data(), 32767);
    DataFileSizeEx(file);
    HGLOBAL block = nullptr;
    // Closing with a pointer hands the memory block to the test, which has to free it.
    DataFileCloseEx(file, &block);
    HDATAFILE reader = DataFileReadOpenEx(ToWide("").c_str(), block);
    // Closing with null hands nothing back, and the block stays usable: it is opened again just
    // below.
    DataFileCloseEx(reader, nullptr);
    HDATAFILE opened = DataFileOpenEx(nullptr, block);
    DataFileCloseEx(opened, &block);
    DataFileDeleteEx(ToWide("").c_str());
    DataFileDelete(nullptr);
    QVFreeMemory(block);
    PercentDlgClose();
    // Ends the recording but keeps the text, which is read afterwards.
    RecordHostCalls(0);
    SetErrorStatus(0);
    EXPECT_STREQ(GetHostCallLog(),
                 "SetErrorStatus 6\n"
                 "PercentDlgOpen\n"
                 "PercentProgress 2 4 99\n"
                 "GetImageKind\n"
                 "DibNumColors\n"
                 "DataFileCreateOpenEx\n"
                 "__hwriteEx 1\n"
                 "__llseekEx -1 2\n"
                 "__hreadEx 32767\n"
                 "DataFileSizeEx\n"
                 "DataFileCloseEx\n"
                 "DataFileReadOpenEx\n"
                 "DataFileCloseEx\n"
                 "DataFileOpenEx\n"
                 "DataFileCloseEx\n"
                 "DataFileDeleteEx\n"
                 "DataFileDelete\n"
                 "QVFreeMemory\n"
                 "PercentDlgClose\n");
    // One call before, one during and one after the recording: all three are counted, and only the
    // middle one is in the log.
    EXPECT_EQ(CountHostCalls("SetErrorStatus"), 3);
    EXPECT_EQ(CountHostCalls("DataFileCloseEx"), 3);
    // Calls that steer or question the host are not counted as host calls.
    EXPECT_EQ(CountHostCalls("GetHostCallLog"), 0);
    RecordHostCalls(1);  // a fresh log
    EXPECT_STREQ(GetHostCallLog(), "");
    GlobalFree(dib);
}

TEST_F(HostControlsTest, ResetDisarmsEverything) {
    SetHostTraceHook(RecordTrace);
    SetHostProgressHook(RecordProgress);
    progressAnswer = 0;
    // Each fault is set for call 1, so one that survived the reset would hit the first call of its
    // kind below.
    CancelProgressAt(1);
    FailWriteAt(1);
    ShortReadAt(1);
    FailDialogOpen(1);
    RecordHostCalls(1);
    SetErrorStatus(6);
    ResetHostControls();
    // SetErrorStatus(6) ran with the hook still in place and left a line. Clearing it makes the
    // later check cover only what follows the reset.
    traced.clear();

    EXPECT_EQ(PercentDlgOpen(0, 0, 0), 1);
    // The open dialog matters: a hook left in place would be asked here, and would answer 0.
    EXPECT_EQ(PercentProgress(1, 1, 0, 100, 0), 1);
    PercentDlgClose();
    HDATAFILE file = DataFileCreateOpenEx(nullptr);
    uint8_t bytes[2] = {1, 2};
    EXPECT_EQ(__hwriteEx(file, bytes, 2), 2);
    __llseekEx(file, 0, 0);
    EXPECT_EQ(__hreadEx(file, bytes, 2), 2);
    DataFileCloseEx(file, nullptr);
    EXPECT_TRUE(traced.empty());
    EXPECT_TRUE(progressSeen.empty());
    EXPECT_STREQ(GetHostCallLog(), "");
    EXPECT_EQ(GetLastHostStatus(), -1);
    EXPECT_EQ(CountHostCalls("__hwriteEx"), 1);
}

// Builds a block of zeros and writes the bit count low byte first, as far as the block reaches.
// The field starts at byte 14, so a block of 15 bytes gets only the low byte and one of 14 gets
// none.
HGLOBAL MakeHeaderBlock(size_t size, uint16_t bitCount) {
    Bytes bytes(size, 0);
    size_t at = offsetof(BITMAPINFOHEADER, biBitCount);
    if (size > at) bytes[at] = (uint8_t)bitCount;
    if (size > at + 1) bytes[at + 1] = (uint8_t)(bitCount >> 8);
    return MakeMemoryBlock(bytes);
}

TEST_F(HostControlsTest, ImageKindIsTheBitCountOfTheDib) {
    struct Case {
        size_t size;
        uint16_t bitCount;
        int16_t kind;
    } cases[] = {
        {1064, 8, 8},
        {48, 1, 1},
        {40, 4, 4},
        {40, 24, 24},
        {40, 32, 32},
        {40, 0x110, 0x110},
        // The count's high byte lies past the block: read as 0.
        {15, 0x110, 0x10},
        {14, 8, 0},
        {0, 8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        HGLOBAL dib = MakeHeaderBlock(c.size, c.bitCount);
        EXPECT_EQ(GetImageKind(dib).kind, c.kind);
        // GetImageKind has to give back the lock it takes to read the header.
        EXPECT_EQ(LockedGlobalBlocks(), 0);
        GlobalFree(dib);
    }
}

TEST_F(HostControlsTest, ImageKindOfNoDibIsZero) {
    HGLOBAL freed = MakeHeaderBlock(40, 8);
    GlobalFree(freed);
    EXPECT_EQ(GetImageKind(nullptr).kind, 0);
    EXPECT_EQ(GetImageKind(freed).kind, 0);
    // A failing lock can be injected only where the counters exist.
    if (HaveGlobalCounters()) {
        HGLOBAL dib = MakeHeaderBlock(40, 8);
        FailGlobalLockAt(1);
        EXPECT_EQ(GetImageKind(dib).kind, 0);
        // The injected failure is used up after one lock, so the same block is read normally
        // again.
        EXPECT_EQ(GetImageKind(dib).kind, 8);
        GlobalFree(dib);
    }
}

// A biClrUsed other than 0 is returned as it is. With 0 the depth decides: 8 bits give 256
// colours, while 16 and 24 bits give 0, for no colour table.
TEST_F(HostControlsTest, ColourCountFromClrUsedOrBitCount) {
    struct Case {
        DWORD clrUsed;
        WORD bitCount;
        int colours;
    } cases[] = {
        {0, 1, 2}, {0, 2, 4},   {0, 4, 16}, {0, 8, 256},   {0, 16, 0}, {0, 24, 0},
        {0, 0, 0}, {12, 8, 12}, {2, 1, 2},  {300, 8, 300},  // told, even beyond what the depth can
                                                            // use
    };
    for (const Case& c : cases) {
        BITMAPINFOHEADER header = {};
        header.biSize = 40;
        header.biClrUsed = c.clrUsed;
        header.biBitCount = c.bitCount;
        EXPECT_EQ(DibNumColors(&header), c.colours)
            << c.clrUsed << " used, " << c.bitCount << " bits";
    }
    EXPECT_EQ(DibNumColors(nullptr), 0);
}

TEST_F(HostControlsTest, FreeMemoryFreesTheBlock) {
    // Taken before the allocation, so equality afterwards means the block is gone.
    int live = LiveGlobalBlocks();
    HGLOBAL block = MakeMemoryBlock(Bytes{1});
    QVFreeMemory(block);
    EXPECT_EQ(LiveGlobalBlocks(), live);
    QVFreeMemory(block);  // twice: refused by the kernel layer, no crash
}

}  // namespace
