// The appending save: rebuilds an animated GIF stream with the caller's image as its last frame.
// Every existing frame is read back as a DIB and written again after a looping extension; the
// new stream replaces the old one only once it is complete, so a failure leaves the old intact.
#include "append_frame.h"

#include <string.h>

#include "frame_loader.h"
#include "gifplugin.h"
#include "host_api.h"
#include "info_scan.h"
#include "stream_writer.h"

namespace {

// GetTempPathW's buffer, in wide characters; GetTempFileNameW's result fits MAX_PATH.
const DWORD TEMP_DIR_CHARS = 259;
const WCHAR TEMP_PREFIX[] = {'Q', 'V', 0};
const WCHAR EMPTY_PATH[] = {0};

// The rebuilt stream in its temporary home, for one call.
struct AppendTarget {
    const WCHAR* path;  // the temporary file, or the empty path for memory
    WCHAR tempFile[MAX_PATH + 1];
    HGLOBAL newBlock;  // the memory stream the writer builds, null until it exists
    int isFile;
};

int MakeTarget(int toFile, AppendTarget* target) {
    memset(target, 0, sizeof *target);
    target->isFile = toFile;
    target->path = EMPTY_PATH;
    if (!toFile) return 1;
    WCHAR directory[TEMP_DIR_CHARS + 1];
    DWORD length = GetTempPathW(TEMP_DIR_CHARS, directory);
    // A result at or above the buffer length is the size the path would need: no directory.
    if (length == 0 || length >= TEMP_DIR_CHARS) return 0;
    if (GetTempFileNameW(directory, TEMP_PREFIX, 0, target->tempFile) == 0) return 0;
    target->path = target->tempFile;
    return 1;
}

// After the writer failed: it has already closed its output (a memory stream's block with it)
// and asked for its deletion; the temporary file is removed by name once more, as every path
// out of the call must leave none behind.
void DiscardTarget(AppendTarget* target) {
    DataFileDelete(target->path);
    target->newBlock = nullptr;
}

// Between writer calls, when the rebuild stops for a reason of its own: the writer holds
// nothing then, but the new block or the temporary file it completed is still there.
void AbandonTarget(AppendTarget* target) {
    if (target->newBlock) QVFreeMemory(target->newBlock);
    DiscardTarget(target);
}

}  // namespace

int AppendGifFrame(const WCHAR* path, HGLOBAL dib, HGLOBAL* outHandle, const SaveOptions* options) {
    int toFile = path && lstrlenW(path) > 0;
    // Memory with nowhere to hand the new block: the rebuild would be thrown away.
    if (!toFile && !outHandle) return 0;
    const WCHAR* sourcePath = toFile ? path : EMPTY_PATH;
    HGLOBAL sourceBlock = toFile ? nullptr : *outHandle;

    // The progress total: the heights of the existing frames. The scan reports its own success,
    // which must not stand for the save's.
    uint8_t scratch[GIF_INFO_RECORD_SIZE];
    memset(scratch, 0, sizeof scratch);
    SaveOptions frameOptions = *options;
    frameOptions.progressTotal = ScanGifInfo(sourcePath, sourceBlock, 0, scratch);
    SetErrorStatus(STATUS_FAILURE);

    AppendTarget target;
    if (!MakeTarget(toFile, &target)) return 0;

    int32_t copied = 0;
    for (;;) {
        // The existing frames are read without the caller's progress context: their decoding is
        // not the progress the caller follows.
        int failure = READER_FAILURE_NONE;
        HGLOBAL frame = LoadGifFrame(sourcePath, sourceBlock, copied, 0, &failure);
        if (failure != READER_FAILURE_NONE) {
            // A cancel, or memory or a read that failed, is not the end of the existing frames:
            // going on would put a stream short of frames in place of the old one.
            AbandonTarget(&target);
            return 0;
        }
        if (!frame) break;
        // The comment goes with the new frame alone.
        frameOptions.mode = copied == 0 ? WRITE_FIRST_FRAME : WRITE_APPEND_FRAME;
        frameOptions.comment = "";
        int written = WriteGifStream(target.path, frame, &target.newBlock, &frameOptions);
        GlobalFree(frame);
        if (!written) {
            DiscardTarget(&target);
            return 0;
        }
        copied++;
    }

    frameOptions.mode = copied > 0 ? WRITE_APPEND_LAST : WRITE_SINGLE;
    frameOptions.comment = options->comment;
    if (!WriteGifStream(target.path, dib, &target.newBlock, &frameOptions)) {
        DiscardTarget(&target);
        return 0;
    }

    if (toFile) {
        int copiedOver = CopyFileW(target.tempFile, path, FALSE) != 0;
        DataFileDelete(target.tempFile);
        return copiedOver;
    }
    if (*outHandle) QVFreeMemory(*outHandle);
    *outHandle = target.newBlock;
    return 1;
}
