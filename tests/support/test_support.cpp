// Shared test helpers; see test_support.h.
#include "test_support.h"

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

WideString ToWide(const std::string& text) { return Utf8ToUtf16(text); }

std::string FromWide(const WCHAR* text) { return Utf16ToUtf8(text); }

HGLOBAL MakeMemoryBlock(const Bytes& bytes) {
    HGLOBAL block = GlobalAlloc(GHND, bytes.size());
    if (!block) return nullptr;
    void* p = GlobalLock(block);
    if (!p) {
        GlobalFree(block);
        return nullptr;
    }
    if (!bytes.empty()) memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(block);
    return block;
}

Bytes ReadMemoryBlock(HGLOBAL block) {
    if (!block) return Bytes();
    size_t size = GlobalSize(block);
    const uint8_t* p = (const uint8_t*)GlobalLock(block);
    if (!p) return Bytes();
    Bytes bytes(p, p + size);
    GlobalUnlock(block);
    return bytes;
}

Bytes ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char*)bytes.data(), (std::streamsize)bytes.size());
}

bool FileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

std::string CorpusDir() {
    const char* fromEnv = getenv("GIFPLUG_CORPUS_DIR");
    return fromEnv && *fromEnv ? fromEnv : GIFPLUG_CORPUS_DIR;
}

std::vector<std::string> CorpusFiles() {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(CorpusDir(), error)) {
        std::string name = entry.path().filename().string();
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".gif") == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool HaveGlobalCounters() { return WS_HAVE_COUNTERS; }
int LiveGlobalBlocks() { return CountLiveGlobalBlocks(); }
int LockedGlobalBlocks() { return CountLockedGlobalBlocks(); }

void LeakCheckedTest::SetUp() {
    ResetHostControls();
    ResetGlobalFaults();
    liveAtStart = LiveGlobalBlocks();
}

void LeakCheckedTest::TearDown() {
    ResetHostControls();
    ResetGlobalFaults();
    if (HaveGlobalCounters()) {
        EXPECT_EQ(LiveGlobalBlocks(), liveAtStart) << "global blocks left allocated";
        EXPECT_EQ(LockedGlobalBlocks(), 0) << "global blocks left locked";
    }
    if (!tempDir.empty()) {
        std::error_code error;
        std::filesystem::remove_all(tempDir, error);
        if (error) ADD_FAILURE() << "cannot remove " << tempDir << ": " << error.message();
    }
}

std::string LeakCheckedTest::TempDir() {
    // A name no other test, process or run uses; created exclusively by create_directory.
    static std::atomic<unsigned> serial{0};
    while (tempDir.empty()) {
        auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        std::filesystem::path candidate = std::filesystem::temp_directory_path() /
            ("gifplug-test-" + std::to_string(stamp) + "-" + std::to_string(serial++));
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) tempDir = candidate.generic_string();
        else if (error) break;
    }
    return tempDir;
}

std::string LeakCheckedTest::TempPath(const std::string& name) { return TempDir() + "/" + name; }
