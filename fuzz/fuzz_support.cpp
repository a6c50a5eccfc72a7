// The fuzz targets' shared frame and checks; see fuzz_support.h.
#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <system_error>

#include "fuzz_inputs.h"
#include "host_controls.h"
#include "ws_controls.h"

namespace {

// State that outlives a single input: the folder serves the whole process, while the block count
// is taken anew by each BeginFuzzInput.
struct FuzzProcess {
    std::string folder;   // empty until first used
    int liveAtStart = 0;  // global blocks live when the current input began
};

// FuzzFolder constructs this static before it registers RemoveFuzzFolder with atexit, so at exit
// the handler runs first and still finds the folder's name intact.
FuzzProcess& Process() {
    static FuzzProcess process;
    return process;
}

std::string TempFolderOf(const std::string& folder) { return folder + "/tmp"; }

void RemoveFuzzFolder() {
    std::error_code error;
    std::filesystem::remove_all(Process().folder, error);
}

}  // namespace

void FailFuzzCheck(const char* condition, const char* file, int line) {
    fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
    fflush(stderr);
    abort();
}

std::string FuzzFolder(void) {
    FuzzProcess& process = Process();
    // create_directory returns false without an error when the name is already taken, so the loop
    // tries another one; a real error ends the process in the check below.
    while (process.folder.empty()) {
        std::string candidate = UnusedTempPath("gifplug-fuzz");
        std::error_code error;
        if (std::filesystem::create_directory(candidate, error)) {
            FUZZ_CHECK(std::filesystem::create_directory(TempFolderOf(candidate), error));
            process.folder = candidate;
            SetEnvironmentValue(TEMP_FOLDER_VARIABLE, {true, TempFolderOf(candidate)});
            atexit(RemoveFuzzFolder);
        } else {
            FUZZ_CHECK(!error);
        }
    }
    return process.folder;
}

void BeginFuzzInput(void) {
    FuzzFolder();
    ResetHostControls();
    ResetGlobalFaults();
    FailGlobalAllocsAbove(FUZZ_BLOCK_CEILING);
    // A baseline rather than zero, so that blocks already live before this input are not counted
    // against it.
    Process().liveAtStart = CountLiveGlobalBlocks();
}

// Leaves liveAtStart alone, so a target may call this in mid-input while it still holds blocks.
void DisarmFuzzFaults(void) {
    ResetHostControls();
    ResetGlobalFaults();
    FailGlobalAllocsAbove(FUZZ_BLOCK_CEILING);
}

void EndFuzzInput(void) {
    DisarmFuzzFaults();
    if (CountLiveGlobalBlocks() != Process().liveAtStart) {
        fprintf(stderr, "%d global blocks left allocated\n",
                CountLiveGlobalBlocks() - Process().liveAtStart);
        // A negated string literal is always false: the check always fails here, and its text
        // becomes the message.
        FUZZ_CHECK(!"no global block left allocated");
    }
    FUZZ_CHECK(CountLockedGlobalBlocks() == 0);
    FUZZ_CHECK(CountOpenHostFiles() == 0);
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator(TempFolderOf(FuzzFolder()), error)) {
        fprintf(stderr, "left behind: %s\n", entry.path().string().c_str());
        FUZZ_CHECK(!"no temporary file left behind");
    }
    // A folder that cannot be opened gives an empty iteration, which would pass for an empty
    // folder without this check.
    FUZZ_CHECK(!error);
}

void CheckLoadedDib(HGLOBAL dib) {
    // Looked at before the GlobalLock below, which would itself raise the lock count.
    FUZZ_CHECK((GlobalFlags(dib) & GMEM_LOCKCOUNT) == 0);
    SIZE_T size = GlobalSize(dib);
    FUZZ_CHECK(size >= sizeof(BITMAPINFOHEADER));
    BITMAPINFOHEADER header;
    const void* bytes = GlobalLock(dib);
    FUZZ_CHECK(bytes != nullptr);
    memcpy(&header, bytes, sizeof header);
    GlobalUnlock(dib);

    FUZZ_CHECK(header.biSize == 40);
    FUZZ_CHECK(header.biPlanes == 1);
    FUZZ_CHECK(header.biBitCount == 1 || header.biBitCount == 4 || header.biBitCount == 8);
    FUZZ_CHECK(header.biCompression == 0);
    FUZZ_CHECK(header.biWidth >= 0 && header.biWidth <= 65535);
    FUZZ_CHECK(header.biHeight >= 0 && header.biHeight <= 65535);
    FUZZ_CHECK(header.biClrImportant == 0);
    uint32_t fullTable = 1u << header.biBitCount;
    uint32_t entries = header.biClrUsed ? header.biClrUsed : fullTable;
    // A table of the image's own size, or of the colours a composed canvas shows, never larger
    // than the depth holds, never the full size spelt out (that is biClrUsed 0).
    FUZZ_CHECK(entries <= fullTable && entries >= 1);
    FUZZ_CHECK(header.biClrUsed != fullTable);
    // Rows are padded to 4 bytes: 5 pixels of 4 bits are 20 bits, (20 + 31) / 32 * 4 = 4 bytes.
    // With 2 rows and a full table of 16 the block must be 40 + 64 + 8 = 112 bytes.
    uint64_t stride = ((uint64_t)header.biWidth * header.biBitCount + 31) / 32 * 4;
    uint64_t imageBytes = stride * (uint64_t)header.biHeight;
    FUZZ_CHECK(header.biSizeImage == imageBytes);
    FUZZ_CHECK(size == 40 + 4 * (uint64_t)entries + imageBytes);
}

// The payload points into data and is not copied, so it is valid only as long as the input. A
// 2-byte input asked for 4 options gives an empty payload, two option bytes and two zeros.
FuzzOptions SplitFuzzInput(const uint8_t* data, size_t size, size_t optionCount) {
    FuzzOptions options;
    memset(&options, 0, sizeof options);
    if (optionCount > sizeof options.bytes) optionCount = sizeof options.bytes;
    size_t taken = size < optionCount ? size : optionCount;
    options.payload = data;
    options.payloadSize = size - taken;
    if (taken) memcpy(options.bytes, data + options.payloadSize, taken);
    return options;
}

// FAULT_NONE and unknown kinds arm nothing. The fault target's clean run passes n = 0 and relies
// on no call failing.
void ArmFuzzFault(int kind, int n) {
    switch (kind) {
    case FAULT_ALLOC: FailGlobalAllocAt(n); break;
    case FAULT_LOCK: FailGlobalLockAt(n); break;
    case FAULT_READ: ShortReadAt(n); break;
    case FAULT_WRITE: FailWriteAt(n); break;
    case FAULT_CANCEL: CancelProgressAt(n); break;
    default: break;
    }
}

// Read this before DisarmFuzzFaults, which clears the counts. Each kind must count the same calls
// that ArmFuzzFault makes fail, since the fault target compares the two.
int CountFaultCalls(int kind) {
    switch (kind) {
    case FAULT_ALLOC: return CountGlobalAllocs();
    case FAULT_LOCK: return CountGlobalLocks();
    case FAULT_READ: return CountHostCalls("__hreadEx");
    case FAULT_WRITE: return CountHostCalls("__hwriteEx");
    case FAULT_CANCEL: return CountHostCalls("PercentProgress");
    default: return 0;
    }
}
