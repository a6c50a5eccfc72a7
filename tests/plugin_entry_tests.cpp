// The entry protocol of the three exports: the status each call leaves, the progress-dialog
// bracket, the progress context handed through, and the save's refusals before any work.
#include <string.h>

#include <string>
#include <vector>

#include "gifplugin.h"
#include "test_support.h"

namespace {

// A 2x2 GIF89a with a 2-entry global table: pixels 0 1 / 1 0.
const Bytes TINY_GIF = {'G',  'I',  'F',  '8',  '9',  'a',  0x02, 0x00, 0x02, 0x00, 0x80, 0x00,
                        0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x2c, 0x00, 0x00, 0x00, 0x00,
                        0x02, 0x00, 0x02, 0x00, 0x00, 0x02, 0x03, 0x44, 0x02, 0x05, 0x00, 0x3b};
// Header, screen and trailer only.
const Bytes NO_IMAGE_GIF = {'G',  'I',  'F',  '8',  '9',  'a',  0x01,
                            0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x3b};

// Contexts in the order the progress reports passed them. The vector outlives a single test, so a
// test that compares it clears it before its call.
std::vector<uint64_t> seenContexts;
// Notes the context and returns 1; the load and the save run under this hook both go on to
// succeed.
int RecordContext(int, int, uint64_t context) {
    seenContexts.push_back(context);
    return 1;
}

class EntryProtocolTest : public LeakCheckedTest {
protected:
    std::string WriteGif(const std::string& name, const Bytes& bytes) {
        std::string path = TempPath(name);
        WriteFileBytes(path, bytes);
        return path;
    }
};

// Covers result and status separately because they do not move together: a GIF with no image gives
// result 0 with status 0, while index 5 into a one-image file still gives result 1.
TEST_F(EntryProtocolTest, InfoReportsStatusAndResultByCase) {
    struct Case {
        const char* name;
        Bytes stream;
        int32_t index;
        int result, status;
        uint32_t width;  // what the record's width field holds afterwards
    } cases[] = {
        {"image 0", TINY_GIF, 0, 1, 0, 2},
        {"negative index counts as 0", TINY_GIF, -1, 1, 0, 2},
        {"index beyond the last image leaves the image fields alone", TINY_GIF, 5, 1, 0,
         0xAAAAAAAA},
        {"no image at all", NO_IMAGE_GIF, 0, 0, 0, 0xAAAAAAAA},
        {"not a GIF", Bytes{'P', 'N', 'G', 0, 0, 0, 0, 0}, 0, 0, 6, 0xAAAAAAAA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The 0xAA fill makes an untouched width read back as 0xAAAAAAAA, which tells "left alone"
        // apart from "written as 0".
        std::vector<uint8_t> record(GIF_INFO_RECORD_SIZE, 0xAA);
        WideString path = ToWide(WriteGif("case.gif", c.stream));
        EXPECT_EQ(_QVGifFileInfo(path.c_str(), nullptr, c.index, record.data()), c.result);
        EXPECT_EQ(GetLastHostStatus(), c.status);
        uint32_t width;
        // Copied out bytewise, since the record is a plain byte buffer and the field's offset need
        // not suit a uint32_t access.
        memcpy(&width, &record[GIF_INFO_WIDTH], 4);
        EXPECT_EQ(width, c.width);
    }
}

// An empty path, a null path and the path of a file that does not exist, each with no memory
// block, all end in result 0 and status 6.
TEST_F(EntryProtocolTest, InfoWithoutAStreamFails) {
    std::vector<uint8_t> record(GIF_INFO_RECORD_SIZE, 0);
    const WCHAR empty[] = {0};
    EXPECT_EQ(_QVGifFileInfo(empty, nullptr, 0, record.data()), 0);
    EXPECT_EQ(GetLastHostStatus(), 6);
    EXPECT_EQ(_QVGifFileInfo(nullptr, nullptr, 0, record.data()), 0);
    EXPECT_EQ(GetLastHostStatus(), 6);
    WideString missing = ToWide(TempPath("missing.gif"));
    EXPECT_EQ(_QVGifFileInfo(missing.c_str(), nullptr, 0, record.data()), 0);
    EXPECT_EQ(GetLastHostStatus(), 6);
}

// The block is the only source of the stream here. It still belongs to the caller after the call,
// so the test frees it.
TEST_F(EntryProtocolTest, InfoReadsAMemoryBlock) {
    HGLOBAL block = MakeMemoryBlock(TINY_GIF);
    std::vector<uint8_t> record(GIF_INFO_RECORD_SIZE, 0);
    const WCHAR empty[] = {0};
    EXPECT_EQ(_QVGifFileInfo(empty, block, 0, record.data()), 1);
    EXPECT_EQ(GetLastHostStatus(), 0);
    // A GIF89a signature is reported as 7. This and the next check compare a single byte of the
    // record.
    EXPECT_EQ(record[GIF_INFO_VERSION], 7);
    EXPECT_EQ(record[GIF_INFO_IMAGE_COUNT], 1);
    GlobalFree(block);
}

// A zero context makes the load open its own dialog, and the close must follow even when the frame
// cannot be loaded. Unlike the info call, which takes index -1 as 0, the load fails on frame -1.
TEST_F(EntryProtocolTest, LoadOpensAndClosesTheDialogAroundTheWork) {
    WideString path = ToWide(WriteGif("tiny.gif", TINY_GIF));
    struct Case {
        const char* name;
        int32_t frame;
        bool expectDib;
    } cases[] = {{"frame 0", 0, true}, {"frame -1", -1, false}, {"beyond the last", 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The call counts add up across calls, so without this the second case would count two
        // opens instead of one.
        ResetHostControls();
        HGLOBAL dib = _QVGifFileLoad(path.c_str(), nullptr, c.frame, 0, 11, 22, 33);
        EXPECT_EQ(dib != nullptr, c.expectDib);
        EXPECT_EQ(GetLastHostStatus(), c.expectDib ? 0 : 6);
        EXPECT_EQ(CountHostCalls("PercentDlgOpen"), 1);
        EXPECT_EQ(CountHostCalls("PercentDlgClose"), 1);
        if (dib) GlobalFree(dib);
    }
}

// A non-zero context replaces the dialog: neither open nor close is called, and each progress
// report carries the value 0x1234 unchanged.
TEST_F(EntryProtocolTest, LoadWithAContextOpensNoDialogAndPassesTheContextOn) {
    // Four rows give three progress reports.
    Bytes gif = {'G', 'I', 'F', '8', '9', 'a', 0x01, 0x00, 0x04, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00,
                 0x00, 0xff, 0xff, 0xff, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04, 0x00, 0x00,
                 // clear, 0, 1, 0 at 3 bits, then 1 and end at 4 bits
                 0x02, 0x03, 0x44, 0x10, 0x05, 0x00, 0x3b};
    WideString path = ToWide(WriteGif("rows.gif", gif));
    seenContexts.clear();
    SetHostProgressHook(RecordContext);
    HGLOBAL dib = _QVGifFileLoad(path.c_str(), nullptr, 0, 0x1234, 0, 0, 0);
    ASSERT_NE(dib, nullptr);
    GlobalFree(dib);
    EXPECT_EQ(CountHostCalls("PercentDlgOpen"), 0);
    EXPECT_EQ(CountHostCalls("PercentDlgClose"), 0);
    EXPECT_EQ(seenContexts, std::vector<uint64_t>({0x1234, 0x1234, 0x1234}));
    EXPECT_EQ(GetLastHostStatus(), 0);
}

// The dialog comes before the stream: when its opening fails, the status is 2, the file is never
// opened for reading, and no close is made for a dialog that did not open.
TEST_F(EntryProtocolTest, LoadWithoutADialogReadsNothing) {
    WideString path = ToWide(WriteGif("tiny.gif", TINY_GIF));
    FailDialogOpen(1);
    EXPECT_EQ(_QVGifFileLoad(path.c_str(), nullptr, 0, 0, 0, 0, 0), nullptr);
    EXPECT_EQ(GetLastHostStatus(), 2);
    EXPECT_EQ(CountHostCalls("DataFileReadOpenEx"), 0);
    EXPECT_EQ(CountHostCalls("PercentDlgClose"), 0);
}

// Adds a 2x2 1-bit DIB as the image to save. The save calls leave it with the caller, so the
// fixture owns it from SetUp to TearDown.
class SaveProtocolTest : public EntryProtocolTest {
protected:
    void SetUp() override {
        EntryProtocolTest::SetUp();
        dib = MakePackedDib(2, 2, 1, {0x000000, 0xffffff}, {{0, 1}, {1, 0}});
    }
    void TearDown() override {
        // Freed before the base class's TearDown, in the reverse order of SetUp.
        GlobalFree(dib);
        EntryProtocolTest::TearDown();
    }
    HGLOBAL dib = nullptr;
};

// Bit depths of 16 and up end in status 4 with no dialog opened and no output file left.
TEST_F(SaveProtocolTest, RefusesImageKindsOfSixteenBitsAndMoreBeforeTheDialog) {
    for (int bitCount : {16, 24, 32}) {
        SCOPED_TRACE(bitCount);
        ResetHostControls();
        // The block is laid out for 8 bits and only biBitCount is then changed, so its pixel data
        // does not match the claimed depth; the refusal has to rest on the header.
        HGLOBAL deep = MakePackedDib(2, 2, 8, {}, {});
        BITMAPINFOHEADER* header = (BITMAPINFOHEADER*)GlobalLock(deep);
        header->biBitCount = (WORD)bitCount;
        GlobalUnlock(deep);
        std::string out = TempPath("deep.gif");
        WideString path = ToWide(out);
        EXPECT_EQ(_QVGifFileSave(path.c_str(), deep, nullptr, 0, 0, 0, 0, 0, 0, 0, "", 0, 0, 0, 0),
                  0);
        EXPECT_EQ(GetLastHostStatus(), 4);
        EXPECT_EQ(CountHostCalls("PercentDlgOpen"), 0);
        EXPECT_FALSE(FileExists(out));
        GlobalFree(deep);
    }
}

// A save whose dialog cannot open ends like such a load, with status 2, and leaves no output file.
TEST_F(SaveProtocolTest, WithoutADialogWritesNothing) {
    std::string out = TempPath("none.gif");
    WideString path = ToWide(out);
    FailDialogOpen(1);
    EXPECT_EQ(_QVGifFileSave(path.c_str(), dib, nullptr, 0, 0, 0, 0, 0, 0, 0, "", 0, 0, 0, 0), 0);
    EXPECT_EQ(GetLastHostStatus(), 2);
    EXPECT_FALSE(FileExists(out));
}

// The 500 passed in the call must not reach the file: it would show as f4 01 in the delay field,
// bytes 23 and 24 counted from 0, where the expected stream has 00 00.
TEST_F(SaveProtocolTest, APlainSaveWritesDelayZeroAndBracketsTheDialog) {
    std::string out = TempPath("plain.gif");
    WideString path = ToWide(out);
    EXPECT_EQ(_QVGifFileSave(path.c_str(), dib, nullptr, 0, 0, 0, 0, 0, 0, 500, "", 0, 0, 0, 0), 1);
    EXPECT_EQ(GetLastHostStatus(), 0);
    EXPECT_EQ(CountHostCalls("PercentDlgOpen"), 1);
    EXPECT_EQ(CountHostCalls("PercentDlgClose"), 1);
    const Bytes expected = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x02, 0x00, 0x02, 0x00, 0x80,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                            0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x02,
                            0x00, 0x02, 0x00, 0x00, 0x02, 0x03, 0x44, 0x02, 0x05, 0x00, 0x3b};
    EXPECT_EQ(ReadFileBytes(out), expected);
}

// With context 77 the save opens no dialog and makes one progress report for its two rows. The
// block it hands back is the caller's to release, here through QVFreeMemory.
TEST_F(SaveProtocolTest, ASaveToMemoryHandsTheBlockBackOnlyOnSuccess) {
    const WCHAR empty[] = {0};
    HGLOBAL out = nullptr;
    seenContexts.clear();
    SetHostProgressHook(RecordContext);
    EXPECT_EQ(_QVGifFileSave(empty, dib, &out, 0, 0, 0, 0, 0, 0, 0, "", 77, 0, 0, 0), 1);
    EXPECT_EQ(CountHostCalls("PercentDlgOpen"), 0);
    EXPECT_EQ(seenContexts, std::vector<uint64_t>({77}));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ReadMemoryBlock(out).size(), 44u);
    QVFreeMemory(out);

    // Set back to null so that a block handed out by the failing save would be noticed. The third
    // write fails, giving status 6, yet the dialog is still closed once.
    out = nullptr;
    ResetHostControls();
    FailWriteAt(3);
    EXPECT_EQ(_QVGifFileSave(empty, dib, &out, 0, 0, 0, 0, 0, 0, 0, "", 0, 0, 0, 0), 0);
    EXPECT_EQ(GetLastHostStatus(), 6);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(CountHostCalls("PercentDlgClose"), 1);
}

// The cancel comes at the first progress report. The save then returns 0 with status 1, closes the
// dialog it opened and leaves no partial file behind.
TEST_F(SaveProtocolTest, ACancelLeavesStatusOne) {
    HGLOBAL tall = MakePackedDib(1, 3, 8, {0, 0xff0000}, {{0}, {1}, {0}});
    std::string out = TempPath("cancel.gif");
    WideString path = ToWide(out);
    CancelProgressAt(1);
    EXPECT_EQ(_QVGifFileSave(path.c_str(), tall, nullptr, 0, 0, 0, 0, 0, 0, 0, "", 0, 0, 0, 0), 0);
    EXPECT_EQ(GetLastHostStatus(), 1);
    EXPECT_EQ(CountHostCalls("PercentDlgClose"), 1);
    EXPECT_FALSE(FileExists(out));
    GlobalFree(tall);
}

}  // namespace
