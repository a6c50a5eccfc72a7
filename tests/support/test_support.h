// Shared test helpers: memory blocks and temporary folders, wide paths, corpus access, guarded
// buffers, and the fixture that checks after every test that no global block is left allocated
// or locked or was written beyond its ends.
#pragma once
#include <gtest/gtest.h>
#include <stdint.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host_controls.h"
#include "utf16.h"
#include "win_services.h"

typedef std::vector<uint8_t> Bytes;

WideString ToWide(const std::string& text);
std::string FromWide(const WCHAR* text);

// A movable, zero-filled global block holding bytes; the caller frees it.
HGLOBAL MakeMemoryBlock(const Bytes& bytes);
// Whether a movable block of no bytes can be locked, as the POSIX layer allows; Windows does not,
// so that no stream opens on one there.
bool LocksEmptyMovableBlocks();
// The whole contents of a global block (GlobalSize bytes); empty for a null handle.
Bytes ReadMemoryBlock(HGLOBAL block);

// Paths in the tests are UTF-8 strings, as the host's are UTF-16: the system's path for one (on
// Windows its UTF-16, not the ANSI code page a narrow name would go through), and back.
std::filesystem::path SystemPath(const std::string& path);
// The names in a folder, in UTF-8, sorted.
std::vector<std::string> FileNamesIn(const std::string& folder);
// Names beyond ASCII for folders and files: one from Latin-1 (ü), two from the BMP's CJK (日本)
// and one beyond the BMP (an emoji, a surrogate pair in UTF-16).
inline const char* const NAMES_BEYOND_ASCII[] = {"\xc3\xbc", "\xe6\x97\xa5\xe6\x9c\xac",
                                                 "\xf0\x9f\x8e\x9e"};

Bytes ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const Bytes& bytes);
bool FileExists(const std::string& path);
// A path in the system's temporary folder that no other test, process or run has used: prefix,
// the clock and a serial number. Nothing is created there.
std::string UnusedTempPath(const std::string& prefix);

// An environment variable's value, and whether it is set at all.
struct EnvironmentValue {
    bool set = false;
    std::string value;
};
EnvironmentValue GetEnvironmentValue(const char* name);
void SetEnvironmentValue(const char* name, const EnvironmentValue& value);
// The variable the system's temporary folder comes from: TMPDIR here; on Windows TMP, which
// GetTempPathW reads before TEMP.
extern const char* const TEMP_FOLDER_VARIABLE;

// A packed DIB (header, colour table, bottom-up rows) in a movable global block, from rows of
// colour indices given top row first; colours are 0xRRGGBB. The caller frees it.
HGLOBAL MakePackedDib(int width, int height, int bitCount, const std::vector<uint32_t>& colours,
                      const std::vector<std::vector<uint8_t>>& rowsFromTop);
// The colour indices of a locked-and-read packed DIB, top row first, and its colours as 0xRRGGBB;
// the table at biSize. False for a DIB it cannot read: not 1, 4 or 8 bits, a header under 40 bytes,
// a size beyond 65535, more than 256 colours, a block too small.
struct DibPixels {
    int width = 0, height = 0, bitCount = 0;
    std::vector<uint32_t> colours;
    std::vector<std::vector<uint8_t>> rowsFromTop;
};
bool ReadPackedDib(HGLOBAL dib, DibPixels* pixels);

// Runs the command-line host with arguments (each quoted for the shell); stdout and stderr are
// captured whole.
struct ToolRun {
    int exitCode = -1;
    std::string out, err;
};
ToolRun RunTool(const std::vector<std::string>& arguments);

// The corpus (tests/corpus): its folder, and the names of its .gif files, sorted.
std::string CorpusDir();
std::vector<std::string> CorpusFiles();

// A text as a test name: every character that is not a letter or digit becomes '_'.
std::string TestNameOf(const std::string& text);

// A buffer a test lends to the code under test, with guard bytes on both sides: a write beyond
// either end changes a guard, which GuardsIntact reports whatever the allocator does about it.
class GuardedBytes {
public:
    void Assign(size_t size, uint8_t fill);
    void Assign(const std::vector<uint8_t>& contents);
    std::vector<uint8_t> Contents() const { return std::vector<uint8_t>(data(), data() + size()); }
    uint8_t* data() { return storage.data() + GUARD_BYTES; }
    const uint8_t* data() const { return storage.data() + GUARD_BYTES; }
    size_t size() const { return storage.size() - 2 * GUARD_BYTES; }
    bool GuardsIntact() const;

private:
    static constexpr size_t GUARD_BYTES = 64;
    static constexpr uint8_t GUARD_FILL = 0xA5;
    std::vector<uint8_t> storage = std::vector<uint8_t>(2 * GUARD_BYTES, GUARD_FILL);
};

// Whether the POSIX layer's counters and fault injection are there (not on Windows).
bool HaveGlobalCounters();
int LiveGlobalBlocks();
int LockedGlobalBlocks();
// Global blocks found written beyond their ends so far; a call that overran one raises it.
int DamagedGlobalBlocks();
// The handles of the live global blocks, sorted; empty where the kernel keeps no list.
std::vector<HGLOBAL> LiveBlockList();

// Base of every test that calls the plug-in: resets the host controls and the layer's faults
// before the test, and checks after it that every global block it made is freed, that no block
// is left locked and that none was written beyond its ends. What a failed test left is freed
// and reported once, so that the tests after it start clean. A test that keeps a block on
// purpose frees it before it ends.
class LeakCheckedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A folder of this test's own, removed with everything in it after the test.
    std::string TempDir();
    std::string TempPath(const std::string& name);

private:
    int liveAtStart = 0;
    int lockedAtStart = 0;
    int damagedAtStart = 0;
    std::vector<HGLOBAL> blocksAtStart;  // sorted
    std::string tempDir;
};

// A leak-checked test whose system temporary folder is a folder of its own, so that it sees every
// temporary file the plug-in makes: the test fails when one is left behind.
class TempFolderTest : public LeakCheckedTest {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string tempFolder;

private:
    EnvironmentValue oldTempFolder;
};
