// Temporary files, file copies and the string helpers of the kernel services, for POSIX: the
// Windows names over UTF-16 paths, which are handed to the system as UTF-8.
// Creation is exclusive (O_EXCL) and a copy is put in place by rename, so no name races.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "utf16.h"
#include "win_services.h"

namespace {

const char DEFAULT_TEMP_DIR[] = "/tmp";
const size_t COPY_CHUNK = 65536;

void AppendHex(UINT number, WideString* out) {
    char digits[9];
    int n = 0;
    do {
        digits[n++] = "0123456789ABCDEF"[number & 0xF];
        number >>= 4;
    } while (number);
    while (n) out->push_back((WCHAR)digits[--n]);
}

// Where the search for a free temporary-file number starts: Windows takes the clock; the
// process id and a running count keep processes and threads of the same tick apart.
UINT FirstTempNumber() {
    static std::atomic<unsigned> calls(0);
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned seed = (unsigned)(now.tv_nsec / 1000) ^ ((unsigned)getpid() * 2654435761u) ^
                    (calls.fetch_add(1) * 40503u);
    UINT number = seed & 0xFFFF;
    return number ? number : 1;
}

int WriteAll(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return 0;
        bytes += written;
        count -= (size_t)written;
    }
    return 1;
}

int CopyContents(int from, int to) {
    std::vector<uint8_t> chunk(COPY_CHUNK);
    for (;;) {
        ssize_t got = read(from, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return 0;
        if (got == 0) return 1;
        if (!WriteAll(to, chunk.data(), (size_t)got)) return 0;
    }
}

// Writes the whole copy under a fresh name beside the target (same directory, so a rename can
// put it in place), so that the target is only ever replaced by a complete file. The copy is
// created as any new file is (0666 less the umask), then given mode when one is asked for (-1:
// keep it). 1 with the copy's name in copyPath; 0 with nothing left behind.
int WriteCopyBeside(int from, const std::string& target, int mode, std::string* copyPath) {
    int to = -1;
    unsigned number = FirstTempNumber();
    for (int attempt = 0; attempt < 100 && to < 0; attempt++, number = number * 69069u + 1u) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, ".%08x", number);
        *copyPath = target + suffix;
        to = open(copyPath->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (to < 0 && errno != EEXIST) return 0;
    }
    if (to < 0) return 0;
    int ok =
        CopyContents(from, to) && (mode < 0 || fchmod(to, (mode_t)mode) == 0) && fsync(to) == 0;
    if (close(to) != 0) ok = 0;
    if (!ok) unlink(copyPath->c_str());
    return ok;
}

}  // namespace

WS_API DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer) {
    const char* fromEnv = getenv("TMPDIR");
    WideString path;
    if (!fromEnv || !*fromEnv || !ConvertUtf8ToUtf16(fromEnv, 1, &path)) {
        ConvertUtf8ToUtf16(DEFAULT_TEMP_DIR, 1, &path);
    }
    if (path.back() != u'/') path.push_back(u'/');
    // Too small a buffer: nothing is written and the size needed, the terminator included, is
    // returned; otherwise the length without it.
    if (!buffer || bufferLength < path.size() + 1) return (DWORD)(path.size() + 1);
    memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return (DWORD)path.size();
}

WS_API UINT GetTempFileNameW(LPCWSTR directory, LPCWSTR prefix, UINT unique, LPWSTR tempFileName) {
    if (!directory || !*directory || !tempFileName) return 0;
    WideString stem(directory);
    if (stem.back() != u'/') stem.push_back(u'/');
    for (int i = 0; prefix && prefix[i] && i < 3; i++) stem.push_back(prefix[i]);
    const WideString extension = u".tmp";

    // A number of the caller's own only names the file; nothing is created.
    if (unique) {
        WideString name = stem;
        AppendHex(unique & 0xFFFF, &name);
        name += extension;
        if (name.size() >= MAX_PATH) return 0;
        memcpy(tempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
        return unique;
    }
    UINT number = FirstTempNumber();
    for (int attempt = 0; attempt < 0xFFFF; attempt++) {
        WideString name = stem;
        AppendHex(number, &name);
        name += extension;
        std::string path;
        if (name.size() >= MAX_PATH || !ConvertUtf16ToUtf8(name.c_str(), 1, &path)) return 0;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            memcpy(tempFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
            return number;
        }
        if (errno != EEXIST) return 0;
        number = number == 0xFFFF ? 1 : number + 1;
    }
    return 0;
}

WS_API BOOL CopyFileW(LPCWSTR existingFile, LPCWSTR newFile, BOOL failIfExists) {
    std::string source, target;
    if (!existingFile || !newFile || !ConvertUtf16ToUtf8(existingFile, 1, &source) ||
        !ConvertUtf16ToUtf8(newFile, 1, &target)) {
        return FALSE;
    }
    if (source.empty() || target.empty()) return FALSE;
    int from = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0) return FALSE;
    struct stat sourceInfo, targetInfo;
    if (fstat(from, &sourceInfo) != 0 || !S_ISREG(sourceInfo.st_mode)) {
        close(from);
        return FALSE;
    }
    int targetExists = lstat(target.c_str(), &targetInfo) == 0;
    if (failIfExists && targetExists) {
        close(from);
        return FALSE;
    }
    // A replaced file keeps its permissions; a new one gets those of any new file, not the
    // source's: the source is often a private temporary file.
    int mode = targetExists && S_ISREG(targetInfo.st_mode) ? (int)(targetInfo.st_mode & 07777) : -1;
    std::string copyPath;
    int copied = WriteCopyBeside(from, target, mode, &copyPath);
    close(from);
    if (!copied) return FALSE;
    int placed;
    if (failIfExists) {
        // link refuses an existing name atomically, where rename would replace it.
        placed = link(copyPath.c_str(), target.c_str()) == 0;
        unlink(copyPath.c_str());
    } else {
        placed = rename(copyPath.c_str(), target.c_str()) == 0;
        if (!placed) unlink(copyPath.c_str());
    }
    return placed ? TRUE : FALSE;
}

WS_API int lstrlenW(LPCWSTR text) {
    if (!text) return 0;
    int n = 0;
    while (text[n]) n++;
    return n;
}

WS_API int lstrlenA(LPCSTR text) { return text ? (int)strlen(text) : 0; }

// Byte order rather than the Windows word sort: the callers only test for equality.
// A null string sorts before every other, as on Windows.
WS_API int lstrcmpA(LPCSTR first, LPCSTR second) {
    if (!first || !second) return first ? 1 : second ? -1 : 0;
    int order = strcmp(first, second);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}
