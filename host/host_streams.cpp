// Data files of the stand-in host library: streams over files and over movable memory blocks,
// with the injected write failures and short reads the tests ask for. The only host source that
// calls the operating system (open, read, write, lseek, close, fstat, unlink).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <string>

#include "host_controls.h"
#include "host_internal.h"
#include "utf16.h"

#ifndef O_BINARY
#define O_BINARY 0
#endif

// A handle's record. A file stream reads and writes its descriptor directly, without a buffer
// of its own, so a failing write is seen by the call that made it. A memory stream keeps its
// block locked while it is open; the block is larger than the stream while it grows.
struct HostDataFile {
    int isMemory;
    int fd;               // file streams
    int readOnly;         // memory read-open: the caller's block is never changed or freed
    HGLOBAL block;        // memory streams
    uint8_t* bytes;       // the block locked; null if it could not be locked again after growing
    uint32_t length;      // bytes in the stream
    uint32_t capacity;    // bytes in the block
    uint32_t position;    // where the next read or write starts; may lie past length
};

namespace {

// A new memory stream's first block: room for a small image's header blocks.
const uint32_t FIRST_CAPACITY = 4096;
// Beyond this a memory stream's block grows by this much at a time.
const uint32_t GROWTH_STEP = 512 * 1024;

struct StreamRegistry {
    std::mutex lock;
    std::set<HostDataFile*> open;   // handles given out and not yet closed
    int writeCalls = 0;             // since the reset
    int readCalls = 0;
    int failWriteAt = 0;            // the writeCalls value that fails; 0 when disarmed
    int shortReadAt = 0;
};

// Never destroyed: host calls made by other objects' destructors at exit still find it.
StreamRegistry& Registry() {
    static StreamRegistry* registry = new StreamRegistry;
    return *registry;
}

HDATAFILE Register(HostDataFile* file) {
    StreamRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.open.insert(file);
    return file;
}

// The record of an open handle; null for a closed or unknown one, which every call refuses.
HostDataFile* FindOpen(HDATAFILE handle) {
    StreamRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    return registry.open.count(handle) ? handle : nullptr;
}

// Counts one call and answers whether the fault armed at that count hits it.
int CountAndTakeFault(int StreamRegistry::*calls, int StreamRegistry::*faultAt) {
    StreamRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    int count = ++(registry.*calls);
    return registry.*faultAt != 0 && count == registry.*faultAt;
}

int IsMemoryPath(const WCHAR* path) { return !path || !*path; }

// The system's name for a path: UTF-8. Unpaired surrogates name no file.
int PathToSystem(const WCHAR* path, std::string* out) { return ConvertUtf16ToUtf8(path, 1, out); }

HDATAFILE OpenFileStream(const WCHAR* path, int flags) {
    std::string name;
    if (!PathToSystem(path, &name)) return nullptr;
    int fd = open(name.c_str(), flags | O_BINARY, 0644);
    if (fd < 0) return nullptr;
    // A folder or a device opens too, but has no size to read a stream by.
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return nullptr;
    }
    HostDataFile* file = new HostDataFile();
    file->fd = fd;
    return Register(file);
}

// block is locked for the stream's life; readOnly streams never change it.
HDATAFILE OpenMemoryStream(HGLOBAL block, int readOnly) {
    if (!block) return nullptr;
    SIZE_T size = GlobalSize(block);
    if (size > UINT32_MAX) return nullptr;
    uint8_t* bytes = (uint8_t*)GlobalLock(block);
    if (!bytes) return nullptr;
    HostDataFile* file = new HostDataFile();
    file->isMemory = 1;
    file->fd = -1;
    file->readOnly = readOnly;
    file->block = block;
    file->bytes = bytes;
    file->length = (uint32_t)size;
    file->capacity = (uint32_t)size;
    return Register(file);
}

// Makes room for `needed` bytes, at least doubling the block up to GROWTH_STEP and growing it by
// that much beyond, so that a stream written a byte at a time is not reallocated for every byte
// and a large one holds no more than GROWTH_STEP of room it does not use. The block can only
// move while unlocked.
int GrowMemoryStream(HostDataFile* file, uint64_t needed) {
    uint64_t wanted = file->capacity < GROWTH_STEP ? (uint64_t)file->capacity * 2
                                                   : (uint64_t)file->capacity + GROWTH_STEP;
    if (wanted < needed) wanted = needed;
    if (wanted < FIRST_CAPACITY) wanted = FIRST_CAPACITY;
    if (wanted > UINT32_MAX) wanted = UINT32_MAX;
    GlobalUnlock(file->block);
    // Windows moves a locked movable block when it grows: a block its owner still holds locked
    // is only written in place, or the owner's pointer would dangle.
    HGLOBAL grown = nullptr;
    if ((GlobalFlags(file->block) & GMEM_LOCKCOUNT) == 0) {
        grown = GlobalReAlloc(file->block, (SIZE_T)wanted, GMEM_MOVEABLE | GMEM_ZEROINIT);
    }
    if (grown) {
        file->block = grown;
        file->capacity = (uint32_t)wanted;
    }
    file->bytes = (uint8_t*)GlobalLock(file->block);
    return grown && file->bytes;
}

int32_t WriteMemory(HostDataFile* file, const uint8_t* bytes, int32_t count) {
    if (file->readOnly || !file->bytes) return 0;
    uint64_t end = (uint64_t)file->position + (uint64_t)count;
    if (end > UINT32_MAX) return 0;
    if (end > file->capacity && !GrowMemoryStream(file, end)) return 0;
    // A write past the end after a seek leaves zeros in between, as a file does.
    if (file->position > file->length) memset(file->bytes + file->length, 0, file->position - file->length);
    memcpy(file->bytes + file->position, bytes, (size_t)count);
    file->position = (uint32_t)end;
    if (file->position > file->length) file->length = file->position;
    return count;
}

int32_t ReadMemory(HostDataFile* file, uint8_t* bytes, int32_t count) {
    if (!file->bytes) return -1;
    uint32_t available = file->position < file->length ? file->length - file->position : 0;
    uint32_t taken = (uint32_t)count < available ? (uint32_t)count : available;
    memcpy(bytes, file->bytes + file->position, taken);
    file->position += taken;
    return (int32_t)taken;
}

int32_t WriteFileStream(HostDataFile* file, const uint8_t* bytes, int32_t count) {
    int32_t left = count;
    while (left > 0) {
        long written = (long)write(file->fd, bytes, (unsigned)left);
        if (written < 0 && errno == EINTR) continue;
        // Part of the bytes is no success: the caller could not tell which part is missing.
        if (written <= 0) return 0;
        bytes += written;
        left -= (int32_t)written;
    }
    return count;
}

int32_t ReadFileStream(HostDataFile* file, uint8_t* bytes, int32_t count) {
    int32_t got = 0;
    while (got < count) {
        long n = (long)read(file->fd, bytes + got, (unsigned)(count - got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += (int32_t)n;
    }
    return got;
}

int32_t SeekFileStream(HostDataFile* file, int32_t offset, int origin) {
    int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    long long position = (long long)lseek(file->fd, offset, whence);
    return position < 0 || position > INT32_MAX ? -1 : (int32_t)position;
}

int32_t SeekMemory(HostDataFile* file, int32_t offset, int origin) {
    int64_t base = origin == 0 ? 0 : origin == 1 ? file->position : file->length;
    int64_t position = base + offset;
    if (position < 0 || position > INT32_MAX) return -1;
    file->position = (uint32_t)position;
    return (int32_t)position;
}

uint32_t FileStreamSize(HostDataFile* file) {
    struct stat info;
    if (fstat(file->fd, &info) != 0 || info.st_size < 0) return 0;
    // Beyond 4 GiB the count saturates: no reader can hold such a stream anyway.
    return (uint64_t)info.st_size > UINT32_MAX ? UINT32_MAX : (uint32_t)info.st_size;
}

void CloseMemoryStream(HostDataFile* file, HGLOBAL* outHandle) {
    if (file->bytes) GlobalUnlock(file->block);
    if (!file->readOnly && file->capacity != file->length) {
        // The block is handed on the size of the stream, so GlobalSize tells the stream's length.
        HGLOBAL shrunk = GlobalReAlloc(file->block, file->length, GMEM_MOVEABLE);
        if (shrunk) file->block = shrunk;
    }
    if (outHandle) {
        *outHandle = file->block;
    } else if (!file->readOnly) {
        GlobalFree(file->block);
    }
}

int DeletePath(const char* callName, const WCHAR* path) {
    NoteHostCall(callName, nullptr);
    // A memory output has nothing to delete; its block goes with DataFileCloseEx.
    if (IsMemoryPath(path)) return 1;
    std::string name;
    if (!PathToSystem(path, &name)) return 0;
    return unlink(name.c_str()) == 0;
}

}  // namespace

HOST_API HDATAFILE DataFileReadOpenEx(const WCHAR* path, HGLOBAL memHandle) {
    NoteHostCall("DataFileReadOpenEx", nullptr);
    return IsMemoryPath(path) ? OpenMemoryStream(memHandle, 1) : OpenFileStream(path, O_RDONLY);
}

HOST_API HDATAFILE DataFileCreateOpenEx(const WCHAR* path) {
    NoteHostCall("DataFileCreateOpenEx", nullptr);
    if (!IsMemoryPath(path)) return OpenFileStream(path, O_RDWR | O_CREAT | O_TRUNC);
    HGLOBAL block = GlobalAlloc(GHND, FIRST_CAPACITY);
    if (!block) return nullptr;
    HDATAFILE file = OpenMemoryStream(block, 0);
    if (!file) {
        GlobalFree(block);
        return nullptr;
    }
    file->length = 0;  // the block is only room to grow into
    return file;
}

HOST_API HDATAFILE DataFileOpenEx(const WCHAR* path, HGLOBAL memHandle) {
    NoteHostCall("DataFileOpenEx", nullptr);
    return IsMemoryPath(path) ? OpenMemoryStream(memHandle, 0) : OpenFileStream(path, O_RDWR);
}

HOST_API uint32_t DataFileSizeEx(HDATAFILE handle) {
    NoteHostCall("DataFileSizeEx", nullptr);
    HostDataFile* file = FindOpen(handle);
    if (!file) return 0;
    return file->isMemory ? file->length : FileStreamSize(file);
}

HOST_API int32_t __hreadEx(HDATAFILE handle, void* buffer, int32_t count) {
    NoteHostCall("__hreadEx", "%d", count);
    int shortRead = CountAndTakeFault(&StreamRegistry::readCalls, &StreamRegistry::shortReadAt);
    HostDataFile* file = FindOpen(handle);
    if (!file || !buffer || count < 0) return -1;
    if (shortRead && count > 0) count--;
    uint8_t* bytes = (uint8_t*)buffer;
    return file->isMemory ? ReadMemory(file, bytes, count) : ReadFileStream(file, bytes, count);
}

HOST_API int32_t __hwriteEx(HDATAFILE handle, const void* buffer, int32_t count) {
    NoteHostCall("__hwriteEx", "%d", count);
    int fail = CountAndTakeFault(&StreamRegistry::writeCalls, &StreamRegistry::failWriteAt);
    HostDataFile* file = FindOpen(handle);
    if (fail || !file || !buffer || count <= 0) return 0;
    const uint8_t* bytes = (const uint8_t*)buffer;
    return file->isMemory ? WriteMemory(file, bytes, count) : WriteFileStream(file, bytes, count);
}

HOST_API int32_t __llseekEx(HDATAFILE handle, int32_t offset, int origin) {
    NoteHostCall("__llseekEx", "%d %d", offset, origin);
    HostDataFile* file = FindOpen(handle);
    if (!file || origin < 0 || origin > 2) return -1;
    return file->isMemory ? SeekMemory(file, offset, origin) : SeekFileStream(file, offset, origin);
}

HOST_API void DataFileCloseEx(HDATAFILE handle, HGLOBAL* outHandle) {
    NoteHostCall("DataFileCloseEx", nullptr);
    {
        StreamRegistry& registry = Registry();
        std::lock_guard<std::mutex> guard(registry.lock);
        if (!registry.open.erase(handle)) return;
    }
    if (handle->isMemory) {
        CloseMemoryStream(handle, outHandle);
    } else {
        close(handle->fd);
    }
    delete handle;
}

HOST_API int DataFileDeleteEx(const WCHAR* path) { return DeletePath("DataFileDeleteEx", path); }

HOST_API int DataFileDelete(const WCHAR* path) { return DeletePath("DataFileDelete", path); }

HOST_API void QVFreeMemory(HGLOBAL mem) {
    NoteHostCall("QVFreeMemory", nullptr);
    GlobalFree(mem);
}

HOST_API void FailWriteAt(int k) {
    StreamRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.failWriteAt = k > 0 ? k : 0;
}

HOST_API void ShortReadAt(int k) {
    StreamRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.shortReadAt = k > 0 ? k : 0;
}

HOST_API int CountOpenHostFiles(void) {
    StreamRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    return (int)registry.open.size();
}

void ResetHostStreamControls(void) {
    StreamRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.writeCalls = 0;
    registry.readCalls = 0;
    registry.failWriteAt = 0;
    registry.shortReadAt = 0;
}
