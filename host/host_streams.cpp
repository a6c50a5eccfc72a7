// Data files of the stand-in host library: streams over files and over movable memory blocks,
// with the injected write failures and short reads the tests ask for. The only host source that
// calls the operating system (open and unlink by UTF-16 path, read, write, lseek, close, fstat).
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "host_controls.h"
#include "host_internal.h"
#include "system_files.h"

// A handle's record. A file stream reads and writes its descriptor directly, without a buffer
// of its own, so a failing write is seen by the call that made it. A memory stream keeps its
// block locked while it is open; the block is larger than the stream while it grows.
struct HostDataFile {
    int isMemory;
    int fd;             // file streams
    int readOnly;       // memory read-open: the caller's block is never changed or freed
    HGLOBAL block;      // memory streams
    uint8_t* bytes;     // the block locked; null if it could not be locked again after growing
    uint32_t length;    // bytes in the stream
    uint32_t capacity;  // bytes in the block
    uint32_t position;  // where the next read or write starts; may lie past length
};

namespace {

// A new memory stream's first block: room for a small image's header blocks.
const uint32_t FIRST_CAPACITY = 4096;
// Beyond this a memory stream's block grows by this much at a time.
const uint32_t GROWTH_STEP = 512 * 1024;

// Stream records live in chunks that are never freed, so that a closed or unknown handle is
// looked up without touching freed memory. A handle is the slot's index plus 1 in the low 32 bits
// and the generation the slot was opened with in the high ones.
const uint32_t CHUNK_BITS = 8;
const uint32_t CHUNK_SLOTS = 1u << CHUNK_BITS;
const uint32_t MAX_CHUNKS = 1u << 12;
static_assert(sizeof(uintptr_t) == 8, "handles carry a 32-bit generation beside the slot index");
const uint32_t GENERATION_SHIFT = 32;

struct StreamSlot {
    std::atomic<uint32_t> openGeneration;  // the open handle's generation; 0 while closed
    uint32_t generation;                   // the last one given out
    HostDataFile file;
};

// Slots closed on one thread shard, opened again on it first; and the streams opened there
// minus those closed there.
struct alignas(64) FreeSlots {
    std::mutex lock;
    std::vector<uint32_t> indices;
    std::atomic<int> opened;
};

// Reads, writes and seeks find their stream without a lock; opening and closing take their
// thread shard's free slots, and the table's own lock only to add a chunk.
struct StreamTable {
    std::atomic<StreamSlot*> chunks[MAX_CHUNKS];
    std::atomic<uint32_t> slotCount{0};  // slots below it are in a chunk
    std::mutex chunkLock;
    FreeSlots freeSlots[HOST_SHARDS];
};

// Never destroyed: host calls made by other objects' destructors at exit still find it.
StreamTable& Streams() {
    static StreamTable* table = new StreamTable();
    return *table;
}

StreamSlot* SlotAt(StreamTable& table, uint32_t index) {
    if (index >= table.slotCount.load(std::memory_order_acquire)) return nullptr;
    StreamSlot* chunk = table.chunks[index >> CHUNK_BITS].load(std::memory_order_acquire);
    return &chunk[index & (CHUNK_SLOTS - 1)];
}

// Gives the record out as an open handle; null when the table is full.
HDATAFILE Register(const HostDataFile& file) {
    StreamTable& table = Streams();
    FreeSlots& free = table.freeSlots[HostShard()];
    uint32_t index;
    {
        std::lock_guard<std::mutex> guard(free.lock);
        if (free.indices.empty()) {
            std::lock_guard<std::mutex> chunkGuard(table.chunkLock);
            uint32_t count = table.slotCount.load(std::memory_order_relaxed);
            if (count >= MAX_CHUNKS * CHUNK_SLOTS) return nullptr;
            StreamSlot* chunk = new StreamSlot[CHUNK_SLOTS]();
            table.chunks[count >> CHUNK_BITS].store(chunk, std::memory_order_release);
            for (uint32_t i = CHUNK_SLOTS; i > 0; i--) free.indices.push_back(count + i - 1);
            table.slotCount.store(count + CHUNK_SLOTS, std::memory_order_release);
        }
        index = free.indices.back();
        free.indices.pop_back();
    }
    StreamSlot* slot = SlotAt(table, index);
    if (!slot) return nullptr;  // never: a free index lies in a chunk
    slot->file = file;
    if (++slot->generation == 0) slot->generation = 1;
    slot->openGeneration.store(slot->generation, std::memory_order_release);
    free.opened.fetch_add(1, std::memory_order_relaxed);
    return (HDATAFILE)(((uintptr_t)slot->generation << GENERATION_SHIFT) | (index + 1));
}

StreamSlot* FindSlot(HDATAFILE handle, uint32_t* generation) {
    uintptr_t bits = (uintptr_t)handle;
    *generation = (uint32_t)(bits >> GENERATION_SHIFT);
    uint32_t indexPlusOne = (uint32_t)bits;
    if (indexPlusOne == 0 || *generation == 0) return nullptr;
    return SlotAt(Streams(), indexPlusOne - 1);
}

// The record of an open handle; null for a closed or unknown one, which every call refuses.
HostDataFile* FindOpen(HDATAFILE handle) {
    uint32_t generation;
    StreamSlot* slot = FindSlot(handle, &generation);
    if (!slot || slot->openGeneration.load(std::memory_order_acquire) != generation) return nullptr;
    return &slot->file;
}

// Takes an open handle out of the table: its record, still to be closed, or null when it was
// not open. Of two closes of one handle only one gets the record.
HostDataFile* Unregister(HDATAFILE handle, uint32_t* index) {
    uint32_t generation;
    StreamSlot* slot = FindSlot(handle, &generation);
    if (!slot ||
        !slot->openGeneration.compare_exchange_strong(generation, 0, std::memory_order_acq_rel)) {
        return nullptr;
    }
    *index = (uint32_t)(uintptr_t)handle - 1;
    Streams().freeSlots[HostShard()].opened.fetch_sub(1, std::memory_order_relaxed);
    return &slot->file;
}

void ReleaseSlot(uint32_t index) {
    FreeSlots& free = Streams().freeSlots[HostShard()];
    std::lock_guard<std::mutex> guard(free.lock);
    free.indices.push_back(index);
}

int IsMemoryPath(const WCHAR* path) { return !path || !*path; }

HDATAFILE OpenFileStream(const WCHAR* path, int flags) {
    int fd = OpenSystemFile(path, flags, 0644);
    if (fd < 0) return nullptr;
    // A folder or a device opens too, but has no size to read a stream by.
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return nullptr;
    }
    HostDataFile file = {};
    file.fd = fd;
    HDATAFILE handle = Register(file);
    if (!handle) close(fd);
    return handle;
}

// block, of `size` bytes, is locked for the stream's life; readOnly streams never change it.
// A new stream's block is only room to grow into: its stream starts empty.
HDATAFILE OpenMemoryStream(HGLOBAL block, SIZE_T size, int readOnly, int empty) {
    if (!block || size > UINT32_MAX) return nullptr;
    uint8_t* bytes = (uint8_t*)GlobalLock(block);
    if (!bytes) return nullptr;
    HostDataFile file = {};
    file.isMemory = 1;
    file.fd = -1;
    file.readOnly = readOnly;
    file.block = block;
    file.bytes = bytes;
    file.length = empty ? 0 : (uint32_t)size;
    file.capacity = (uint32_t)size;
    HDATAFILE handle = Register(file);
    if (!handle) GlobalUnlock(block);
    return handle;
}

// A stream over the caller's block, which is as long as the block.
HDATAFILE OpenCallersBlock(HGLOBAL block, int readOnly) {
    return block ? OpenMemoryStream(block, GlobalSize(block), readOnly, 0) : nullptr;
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
    // Windows moves a locked movable block when it grows: a block its owner still holds locked
    // (our unlock leaves it locked) is only written in place, or the owner's pointer would dangle.
    HGLOBAL grown = nullptr;
    if (!GlobalUnlock(file->block)) {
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
    if (file->position > file->length)
        memset(file->bytes + file->length, 0, file->position - file->length);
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

int DeletePath(HostCallKind kind, const WCHAR* path) {
    NoteHostCall(kind, nullptr);
    // A memory output has nothing to delete; its block goes with DataFileCloseEx.
    if (IsMemoryPath(path)) return 1;
    return DeleteSystemFile(path);
}

}  // namespace

HOST_API HDATAFILE DataFileReadOpenEx(const WCHAR* path, HGLOBAL memHandle) {
    NoteHostCall(HOST_DATA_FILE_READ_OPEN_EX, nullptr);
    return IsMemoryPath(path) ? OpenCallersBlock(memHandle, 1) : OpenFileStream(path, O_RDONLY);
}

HOST_API HDATAFILE DataFileCreateOpenEx(const WCHAR* path) {
    NoteHostCall(HOST_DATA_FILE_CREATE_OPEN_EX, nullptr);
    if (!IsMemoryPath(path)) return OpenFileStream(path, O_RDWR | O_CREAT | O_TRUNC);
    HGLOBAL block = GlobalAlloc(GHND, FIRST_CAPACITY);
    if (!block) return nullptr;
    HDATAFILE file = OpenMemoryStream(block, FIRST_CAPACITY, 0, 1);
    if (!file) GlobalFree(block);
    return file;
}

HOST_API HDATAFILE DataFileOpenEx(const WCHAR* path, HGLOBAL memHandle) {
    NoteHostCall(HOST_DATA_FILE_OPEN_EX, nullptr);
    return IsMemoryPath(path) ? OpenCallersBlock(memHandle, 0) : OpenFileStream(path, O_RDWR);
}

HOST_API uint32_t DataFileSizeEx(HDATAFILE handle) {
    NoteHostCall(HOST_DATA_FILE_SIZE_EX, nullptr);
    HostDataFile* file = FindOpen(handle);
    if (!file) return 0;
    return file->isMemory ? file->length : FileStreamSize(file);
}

HOST_API int32_t __hreadEx(HDATAFILE handle, void* buffer, int32_t count) {
    int shortRead = NoteHostCall(HOST_HREAD_EX, "%d", count);
    HostDataFile* file = FindOpen(handle);
    if (!file || !buffer || count < 0) return -1;
    if (shortRead && count > 0) count--;
    uint8_t* bytes = (uint8_t*)buffer;
    return file->isMemory ? ReadMemory(file, bytes, count) : ReadFileStream(file, bytes, count);
}

HOST_API int32_t __hwriteEx(HDATAFILE handle, const void* buffer, int32_t count) {
    int fail = NoteHostCall(HOST_HWRITE_EX, "%d", count);
    HostDataFile* file = FindOpen(handle);
    if (fail || !file || !buffer || count <= 0) return 0;
    const uint8_t* bytes = (const uint8_t*)buffer;
    return file->isMemory ? WriteMemory(file, bytes, count) : WriteFileStream(file, bytes, count);
}

HOST_API int32_t __llseekEx(HDATAFILE handle, int32_t offset, int origin) {
    NoteHostCall(HOST_LLSEEK_EX, "%d %d", offset, origin);
    HostDataFile* file = FindOpen(handle);
    if (!file || origin < 0 || origin > 2) return -1;
    return file->isMemory ? SeekMemory(file, offset, origin) : SeekFileStream(file, offset, origin);
}

HOST_API void DataFileCloseEx(HDATAFILE handle, HGLOBAL* outHandle) {
    NoteHostCall(HOST_DATA_FILE_CLOSE_EX, nullptr);
    uint32_t index;
    HostDataFile* file = Unregister(handle, &index);
    if (!file) return;
    if (file->isMemory) {
        CloseMemoryStream(file, outHandle);
    } else {
        close(file->fd);
    }
    ReleaseSlot(index);
}

HOST_API int DataFileDeleteEx(const WCHAR* path) {
    return DeletePath(HOST_DATA_FILE_DELETE_EX, path);
}

HOST_API int DataFileDelete(const WCHAR* path) { return DeletePath(HOST_DATA_FILE_DELETE, path); }

HOST_API void QVFreeMemory(HGLOBAL mem) {
    NoteHostCall(HOST_QV_FREE_MEMORY, nullptr);
    GlobalFree(mem);
}

HOST_API void FailWriteAt(int k) { ArmHostCallFault(HOST_HWRITE_EX, k); }

HOST_API void ShortReadAt(int k) { ArmHostCallFault(HOST_HREAD_EX, k); }

HOST_API int CountOpenHostFiles(void) {
    int open = 0;
    for (FreeSlots& shard : Streams().freeSlots)
        open += shard.opened.load(std::memory_order_relaxed);
    return open;
}
