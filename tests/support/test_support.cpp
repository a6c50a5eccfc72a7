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

#include "ws_controls.h"

WideString ToWide(const std::string& text) {
    WideString wide;
    for (size_t i = 0; i < text.size();) {
        uint32_t c = (uint8_t)text[i];
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        if (extra) c &= (0x3F >> extra);
        i++;
        for (int k = 0; k < extra && i < text.size(); k++, i++) c = (c << 6) | ((uint8_t)text[i] & 0x3F);
        if (c >= 0x10000) {
            c -= 0x10000;
            wide.push_back((WCHAR)(0xD800 + (c >> 10)));
            wide.push_back((WCHAR)(0xDC00 + (c & 0x3FF)));
        } else {
            wide.push_back((WCHAR)c);
        }
    }
    return wide;
}

std::string FromWide(const WCHAR* text) {
    std::string out;
    for (; text && *text; text++) {
        uint32_t c = (uint16_t)*text;
        if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((uint16_t)text[1] - 0xDC00);
            text++;
        }
        if (c < 0x80) {
            out.push_back((char)c);
        } else if (c < 0x800) {
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back((char)(0xE0 | (c >> 12)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (c >> 18)));
            out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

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
