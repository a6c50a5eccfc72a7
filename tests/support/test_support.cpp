// Shared test helpers; see test_support.h.
#include "test_support.h"

#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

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
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string CorpusDir() {
    const char* fromEnv = getenv("GIFPLUG_CORPUS_DIR");
    return fromEnv && *fromEnv ? fromEnv : GIFPLUG_CORPUS_DIR;
}

std::vector<std::string> CorpusFiles() {
    std::vector<std::string> names;
    DIR* dir = opendir(CorpusDir().c_str());
    if (!dir) return names;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".gif") == 0) names.push_back(name);
    }
    closedir(dir);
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
        std::string command = "rm -rf '" + tempDir + "'";
        if (system(command.c_str()) != 0) ADD_FAILURE() << "cannot remove " << tempDir;
    }
}

std::string LeakCheckedTest::TempDir() {
    if (tempDir.empty()) {
        const char* base = getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/gifplug-test-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back(0);
        if (mkdtemp(buffer.data())) tempDir = buffer.data();
    }
    return tempDir;
}

std::string LeakCheckedTest::TempPath(const std::string& name) { return TempDir() + "/" + name; }
