// Shared test helpers; see test_support.h.
#include "test_support.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "utf16.h"
#include "ws_controls.h"

// Supplies the tests with files, global blocks, packed DIBs and guarded buffers, and checks around
// each test what became of the global blocks. Paths pass through SystemPath before most file
// calls, and DIBs are built and read as plain byte vectors that go through MakeMemoryBlock and
// ReadMemoryBlock. LeakCheckedTest takes its counts and block list in SetUp and compares them in
// TearDown. TempFolderTest wraps that pair, so its own set-up runs after the base's and its
// tear-down before it.
WideString ToWide(const std::string& text) { return Utf8ToUtf16(text); }

std::string FromWide(const WCHAR* text) { return Utf16ToUtf8(text); }

std::filesystem::path SystemPath(const std::string& path) { return std::filesystem::u8path(path); }

std::vector<std::string> FileNamesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error argument, a folder that cannot be opened gives an end iterator at once, so
    // the result is an empty list and no exception.
    for (const auto& entry : std::filesystem::directory_iterator(SystemPath(folder), error))
        names.push_back(entry.path().filename().u8string());
    std::sort(names.begin(), names.end());
    return names;
}

HGLOBAL MakeMemoryBlock(const Bytes& bytes) {
    HGLOBAL block = GlobalAlloc(GHND, bytes.size());
    // Windows cannot lock a movable block of no bytes, and there is nothing to copy into it.
    if (!block || bytes.empty()) return block;
    void* p = GlobalLock(block);
    if (!p) {
        // The caller gets only null and could not free the block itself.
        GlobalFree(block);
        return nullptr;
    }
    if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(block);
    return block;
}

bool LocksEmptyMovableBlocks() {
    HGLOBAL block = GlobalAlloc(GHND, 0);
    if (!block) return false;
    bool locked = GlobalLock(block) != nullptr;
    if (locked) GlobalUnlock(block);
    GlobalFree(block);
    return locked;
}

Bytes ReadMemoryBlock(HGLOBAL block) {
    if (!block) return Bytes();
    // GlobalSize may report more than was asked for, so the result can carry extra bytes at its
    // end.
    size_t size = GlobalSize(block);
    const uint8_t* p = (const uint8_t*)GlobalLock(block);
    if (!p) return Bytes();
    // The copy is made while the lock holds the address in place; the pointer is not used after
    // GlobalUnlock.
    Bytes bytes(p, p + size);
    GlobalUnlock(block);
    return bytes;
}

// A file that cannot be opened reads as empty, just like a file of no bytes; use FileExists where
// the difference matters.
Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(SystemPath(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(SystemPath(path), std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

bool FileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(SystemPath(path), error);
}

std::string UnusedTempPath(const std::string& prefix) {
    static std::atomic<unsigned> serial{0};
    auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // The atomic serial number keeps two calls apart even when they read the same clock tick, from
    // different threads too.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() /
        (prefix + "-" + std::to_string(stamp) + "-" + std::to_string(serial++));
    // The generic form has forward slashes on every system, which fits the "/" that TempPath
    // appends.
    return path.generic_u8string();
}

HGLOBAL MakePackedDib(int width, int height, int bitCount, const std::vector<uint32_t>& colours,
                      const std::vector<std::vector<uint8_t>>& rowsFromTop) {
    // Rows are padded to whole 32-bit units: 9 pixels of 4 bits are 36 bits, (36 + 31) / 32 = 2
    // units, so 8 bytes.
    int stride = ((width * bitCount + 31) / 32) * 4;
    // The zero fill matters: it sets the padding and the fourth byte of each colour, and the
    // packing below only ORs bits in.
    Bytes bytes(40 + 4 * colours.size() + (size_t)stride * height, 0);
    BITMAPINFOHEADER header = {};
    header.biSize = 40;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = (WORD)bitCount;
    header.biSizeImage = (DWORD)(stride * height);
    header.biClrUsed = (DWORD)colours.size();
    memcpy(bytes.data(), &header, 40);
    for (size_t i = 0; i < colours.size(); i++) {
        // Table entries are stored blue, green, red, zero: 0x112233 becomes 33 22 11 00.
        bytes[40 + 4 * i] = (uint8_t)colours[i];
        bytes[40 + 4 * i + 1] = (uint8_t)(colours[i] >> 8);
        bytes[40 + 4 * i + 2] = (uint8_t)(colours[i] >> 16);
    }
    uint8_t* bits = bytes.data() + 40 + 4 * colours.size();
    // Missing rows and short rows are allowed, and their pixels keep index 0; surplus rows and
    // pixels are ignored.
    for (int y = 0; y < height && y < (int)rowsFromTop.size(); y++) {
        // The last row in memory is the top one: with height 3, row 0 goes to position 2.
        uint8_t* row = bits + (size_t)(height - 1 - y) * stride;
        for (int x = 0; x < width && x < (int)rowsFromTop[y].size(); x++) {
            uint8_t v = rowsFromTop[y][x];
            // Below 8 bits the leftmost pixel takes the highest bits: at 4 bits pixel 0 is the
            // high half of byte 0, at 1 bit pixel 9 is bit 6 of byte 1. Values too large for the
            // depth are masked.
            if (bitCount == 8)
                row[x] = v;
            else if (bitCount == 4)
                row[x / 2] |= (uint8_t)((v & 15) << (x % 2 ? 0 : 4));
            else
                row[x / 8] |= (uint8_t)((v & 1) << (7 - x % 8));
        }
    }
    return MakeMemoryBlock(bytes);
}

bool ReadPackedDib(HGLOBAL dib, DibPixels* pixels) {
    Bytes bytes = ReadMemoryBlock(dib);
    if (bytes.size() < 40) return false;
    BITMAPINFOHEADER header;
    memcpy(&header, bytes.data(), 40);
    int bitCount = header.biBitCount;
    if (bitCount != 1 && bitCount != 4 && bitCount != 8) return false;
    // These limits come before the arithmetic: the most negative height could not be negated, and
    // the width and height limits bound the size computed below.
    if (header.biSize < 40 || header.biWidth < 0 || header.biWidth > 65535 ||
        header.biHeight < -65535 || header.biHeight > 65535 || header.biClrUsed > 256) {
        return false;
    }
    // A colour count of 0 means the full table for the depth, such as 16 entries at 4 bits.
    size_t colours = header.biClrUsed ? header.biClrUsed : (size_t)1 << bitCount;
    int width = header.biWidth, height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    size_t stride = (((size_t)width * bitCount + 31) / 32) * 4;
    // The table follows the header, whatever size the header says it has.
    size_t tableOffset = header.biSize;
    // The sum is made in 64 bits so that a huge biSize cannot wrap round and pass the test.
    if (bytes.size() < (uint64_t)tableOffset + 4 * colours + (uint64_t)stride * height)
        return false;
    // Nothing is stored in pixels before this point, so a refused DIB leaves the caller's values
    // as they were.
    pixels->width = width;
    pixels->height = height;
    pixels->bitCount = bitCount;
    pixels->colours.clear();
    for (size_t i = 0; i < colours; i++) {
        const uint8_t* q = &bytes[tableOffset + 4 * i];
        pixels->colours.push_back((uint32_t)q[2] << 16 | (uint32_t)q[1] << 8 | q[0]);
    }
    const uint8_t* bits = bytes.data() + tableOffset + 4 * colours;
    pixels->rowsFromTop.assign(height, std::vector<uint8_t>(width));
    for (int y = 0; y < height; y++) {
        // A negative height marks rows stored top first, which are read in order; otherwise row 0
        // is the last one stored. The reported height is positive either way.
        const uint8_t* row = bits + (header.biHeight < 0 ? y : height - 1 - y) * stride;
        for (int x = 0; x < width; x++) {
            pixels->rowsFromTop[y][x] = bitCount == 8 ? row[x]
                                        : bitCount == 4
                                            ? (uint8_t)((row[x / 2] >> (x % 2 ? 0 : 4)) & 15)
                                            : (uint8_t)((row[x / 8] >> (7 - x % 8)) & 1);
        }
    }
    return true;
}

std::string CorpusDir() {
    const char* fromEnv = getenv("GIFPLUG_CORPUS_DIR");
    // A variable that is set but empty counts as not set, and the compiled-in folder is used.
    return fromEnv && *fromEnv ? fromEnv : GIFPLUG_CORPUS_DIR;
}

std::string TestNameOf(const std::string& text) {
    std::string name = text;
    for (char& c : name) {
        // The cast is needed because isalnum is undefined for negative char values. Different
        // texts can give the same name: a-b and a.b both become a_b.
        if (!isalnum((unsigned char)c)) c = '_';
    }
    return name;
}

std::vector<std::string> CorpusFiles() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(CorpusDir(), error)) {
        std::string name = entry.path().filename().string();
        // The length test keeps size() - 4 from wrapping on short names and leaves out a file
        // named just .gif. The match is case-sensitive.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".gif") == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

#ifdef _WIN32
const char* const TEMP_FOLDER_VARIABLE = "TMP";
#else
const char* const TEMP_FOLDER_VARIABLE = "TMPDIR";
#endif

EnvironmentValue GetEnvironmentValue(const char* name) {
    EnvironmentValue result;
    const char* value = getenv(name);
    result.set = value != nullptr;
    // The text is copied because a later change to the environment may invalidate getenv's
    // pointer.
    if (value) result.value = value;
    return result;
}

void SetEnvironmentValue(const char* name, const EnvironmentValue& value) {
#ifdef _WIN32
    // The C runtime passes this on to the process's environment block, where the system looks;
    // an empty value removes the variable.
    _putenv_s(name, value.set ? value.value.c_str() : "");
#else
    // Unset and empty are kept apart here, so restoring a saved value brings back exactly the
    // state that GetEnvironmentValue found.
    if (value.set)
        setenv(name, value.value.c_str(), 1);
    else
        unsetenv(name);
#endif
}

void GuardedBytes::Assign(size_t size, uint8_t fill) {
    // assign drops the old contents, and each resize fills only the bytes it adds, so the order
    // lays down guard, body, guard: a size of 10 gives 64 + 10 + 64 = 138 bytes.
    storage.assign(GUARD_BYTES, GUARD_FILL);
    storage.resize(GUARD_BYTES + size, fill);
    storage.resize(GUARD_BYTES + size + GUARD_BYTES, GUARD_FILL);
}

void GuardedBytes::Assign(const std::vector<uint8_t>& contents) {
    Assign(contents.size(), 0);
    if (!contents.empty()) memcpy(data(), contents.data(), contents.size());
}

bool GuardedBytes::GuardsIntact() const {
    for (size_t i = 0; i < GUARD_BYTES; i++) {
        // One pass checks both guards, the front one from its start and the rear one from its end.
        // The storage starts out as two guards, so this also holds before any Assign.
        if (storage[i] != GUARD_FILL || storage[storage.size() - 1 - i] != GUARD_FILL) return false;
    }
    return true;
}

bool HaveGlobalCounters() { return WS_HAVE_COUNTERS; }
int LiveGlobalBlocks() { return CountLiveGlobalBlocks(); }
int LockedGlobalBlocks() { return CountLockedGlobalBlocks(); }
int DamagedGlobalBlocks() { return CountDamagedGlobalBlocks(); }

std::vector<HGLOBAL> LiveBlockList() {
    // The spare entries leave room beyond the count just read. The clamp below keeps resize from
    // adding null handles if the listing reports more blocks than fit.
    std::vector<HGLOBAL> blocks((size_t)LiveGlobalBlocks() + 16);
    int count = ListLiveGlobalBlocks(blocks.data(), (int)blocks.size());
    blocks.resize((size_t)count < blocks.size() ? (size_t)count : blocks.size());
    // TearDown runs a binary search on the list saved in SetUp, which needs this order.
    std::sort(blocks.begin(), blocks.end());
    return blocks;
}

void LeakCheckedTest::SetUp() {
    // Controls and faults are reset before the counts are taken, so the starting values are read
    // with no fault from an earlier test active.
    ResetHostControls();
    ResetGlobalFaults();
    liveAtStart = LiveGlobalBlocks();
    lockedAtStart = LockedGlobalBlocks();
    damagedAtStart = DamagedGlobalBlocks();
    if (HaveGlobalCounters()) blocksAtStart = LiveBlockList();
}

void LeakCheckedTest::TearDown() {
    ResetHostControls();
    ResetGlobalFaults();
    if (HaveGlobalCounters()) {
        EXPECT_EQ(DamagedGlobalBlocks(), damagedAtStart)
            << "global blocks written beyond their ends";
        // The blocks this test made and left are freed here (a locked one too), so that the
        // leak is this test's failure alone and not every later test's.
        int left = 0, leftLocked = 0;
        for (HGLOBAL block : LiveBlockList()) {
            // Blocks that were live before the test are not its own and stay allocated.
            if (std::binary_search(blocksAtStart.begin(), blocksAtStart.end(), block)) continue;
            left++;
            // The lock count has to be read before GlobalFree, after which the handle is no longer
            // valid.
            if (GlobalFlags(block) & GMEM_LOCKCOUNT) leftLocked++;
            GlobalFree(block);
        }
        EXPECT_EQ(left, 0) << "global blocks left allocated, " << leftLocked
                           << " of them locked; freed after the test";
        // The leftovers are gone by now: with 5 blocks at the start and 2 leaked, the count is
        // back at 5, so a leak does not fail this check as well.
        EXPECT_EQ(LiveGlobalBlocks(), liveAtStart) << "global blocks freed that were there before";
        EXPECT_EQ(LockedGlobalBlocks(), lockedAtStart) << "global blocks left locked";
    }
    // The folder is made on the first TempDir call, so a test that never asked for one has nothing
    // to remove.
    if (!tempDir.empty()) {
        std::error_code error;
        std::filesystem::remove_all(SystemPath(tempDir), error);
        if (error) ADD_FAILURE() << "cannot remove " << tempDir << ": " << error.message();
    }
}

std::string LeakCheckedTest::TempDir() {
    // create_directory makes it exclusively: a folder that is there already is tried again.
    while (tempDir.empty()) {
        std::string candidate = UnusedTempPath("gifplug-test");
        std::error_code error;
        // A folder that already exists gives false without an error, and the loop tries a new
        // name. A real error ends the loop, and TempDir returns an empty string.
        if (std::filesystem::create_directory(SystemPath(candidate), error))
            tempDir = candidate;
        else if (error)
            break;
    }
    return tempDir;
}

std::string LeakCheckedTest::TempPath(const std::string& name) { return TempDir() + "/" + name; }

void TempFolderTest::SetUp() {
    LeakCheckedTest::SetUp();
    // The folder has to be made while the variable still holds its old value, since UnusedTempPath
    // asks the system for the temporary folder.
    tempFolder = TempPath("tmp");
    std::filesystem::create_directory(SystemPath(tempFolder));
    oldTempFolder = GetEnvironmentValue(TEMP_FOLDER_VARIABLE);
    SetEnvironmentValue(TEMP_FOLDER_VARIABLE, {true, tempFolder});
}

void TempFolderTest::TearDown() {
    // This look inside must come before the base TearDown, which deletes the folder with
    // everything in it.
    for (const auto& entry : std::filesystem::directory_iterator(SystemPath(tempFolder))) {
        ADD_FAILURE() << "left behind: " << entry.path().filename();
    }
    SetEnvironmentValue(TEMP_FOLDER_VARIABLE, oldTempFolder);
    LeakCheckedTest::TearDown();
}
