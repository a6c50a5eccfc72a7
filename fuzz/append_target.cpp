// Fuzz target of the appending save: the input is a stream and four option bytes (fuzz_inputs.h)
// that shape the new image and may arm one fault. The image is appended to the stream in memory,
// then to a file holding it. A failed append leaves the old stream byte for byte; one that
// succeeds holds every frame the old stream gave and the new one, in memory and in the file
// alike.
#include <string.h>

#include <algorithm>

#include "fuzz_inputs.h"
#include "fuzz_support.h"
#include "gifplugin.h"
#include "host_api.h"

namespace {

// Streams of more frames, or of larger ones, are left alone: each append decodes every frame
// and encodes it again, twice.
const int32_t MAX_OLD_FRAMES = 16;
const SIZE_T MAX_OLD_BYTES = 256 * 1024;
const WCHAR EMPTY_PATH[] = {0};

struct AppendOptions {
    int faultKind;
    int faultCount;
    int bitCount;
    int interlaced;
    int transparent;
    uint64_t progressContext;
    int width, height;
    uint32_t delay;
};

AppendOptions ReadAppendOptions(const uint8_t* bytes) {
    static const int DEPTHS[] = {1, 4, 8, 8};
    AppendOptions options;
    int kind = bytes[0] & 7;
    options.faultKind = kind < FAULT_KINDS ? kind : FAULT_NONE;
    options.faultCount = FaultCountOf(bytes[0], bytes[1]);
    options.bitCount = DEPTHS[bytes[2] & APPEND_IMAGE_DEPTH_MASK];
    options.interlaced = (bytes[2] & APPEND_IMAGE_INTERLACED) != 0;
    options.transparent = (bytes[2] & APPEND_IMAGE_TRANSPARENT) != 0;
    options.progressContext = (bytes[2] & APPEND_IMAGE_DIALOG) ? 0 : FUZZ_PROGRESS_CONTEXT;
    int size = bytes[2] >> APPEND_IMAGE_SIZE_SHIFT;
    options.width = 1 + 5 * size;
    options.height = 1 + 3 * size;
    options.delay = bytes[3];
    return options;
}

HGLOBAL MakeNewImage(const AppendOptions* options) {
    std::vector<uint32_t> colours = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF};
    int limit = 1 << options->bitCount;
    colours.resize(std::min<size_t>(colours.size(), (size_t)limit));
    std::vector<std::vector<uint8_t>> rows(options->height, std::vector<uint8_t>(options->width));
    for (int y = 0; y < options->height; y++) {
        for (int x = 0; x < options->width; x++) rows[y][x] = (uint8_t)((x + 3 * y) % limit);
    }
    return MakePackedDib(options->width, options->height, options->bitCount, colours, rows);
}

// The frames an append copies: those that load one after the other from frame 0. More than
// MAX_OLD_FRAMES when there are too many or too large to be worth appending to.
int32_t CountLoadableFrames(HGLOBAL stream) {
    int32_t frames = 0;
    SIZE_T bytes = 0;
    for (; frames <= MAX_OLD_FRAMES; frames++) {
        HGLOBAL dib = _QVGifFileLoad(nullptr, stream, frames, FUZZ_PROGRESS_CONTEXT, 0, 0, 0);
        if (!dib) break;
        bytes += GlobalSize(dib);
        GlobalFree(dib);
        if (bytes > MAX_OLD_BYTES) return MAX_OLD_FRAMES + 1;
    }
    return frames;
}

int32_t CountImages(HGLOBAL stream) {
    uint8_t record[GIF_INFO_RECORD_SIZE] = {};
    _QVGifFileInfo(nullptr, stream, 0, record);
    return record[GIF_INFO_IMAGE_COUNT] | record[GIF_INFO_IMAGE_COUNT + 1] << 8;
}

int32_t Append(const WCHAR* path, HGLOBAL dib, HGLOBAL* stream, const AppendOptions* options) {
    DisarmFuzzFaults();
    ArmFuzzFault(options->faultKind, options->faultCount);
    int32_t result =
        _QVGifFileSave(path, dib, stream, options->interlaced, options->transparent, 0x00, 0xFF,
                       0x00, 1, options->delay, "appended", options->progressContext, 0, 0, 0);
    int status = GetLastHostStatus();
    DisarmFuzzFaults();
    if (result) {
        FUZZ_CHECK(status == 0);
    } else {
        FUZZ_CHECK(status == 6 || (status == 1 && options->faultKind == FAULT_CANCEL));
    }
    return result;
}

// A successful append holds the frames that loaded from the old stream and one more.
void CheckAppended(const Bytes& stream, int32_t oldFrames) {
    HGLOBAL block = MakeMemoryBlock(stream);
    FUZZ_CHECK(block != nullptr);
    FUZZ_CHECK(CountImages(block) == oldFrames + 1);
    GlobalFree(block);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BeginFuzzInput();
    FuzzOptions split = SplitFuzzInput(data, size, APPEND_OPTION_BYTES);
    AppendOptions options = ReadAppendOptions(split.bytes);
    Bytes old(split.payload, split.payload + split.payloadSize);
    HGLOBAL stream = MakeMemoryBlock(old);
    FUZZ_CHECK(stream != nullptr);
    int32_t oldFrames = CountLoadableFrames(stream);
    if (oldFrames > MAX_OLD_FRAMES) {
        GlobalFree(stream);
        EndFuzzInput();
        return 0;
    }
    HGLOBAL dib = MakeNewImage(&options);
    FUZZ_CHECK(dib != nullptr);

    HGLOBAL before = stream;
    Bytes inMemory;
    if (Append(EMPTY_PATH, dib, &stream, &options)) {
        inMemory = ReadMemoryBlock(stream);
        CheckAppended(inMemory, oldFrames);
    } else {
        FUZZ_CHECK(stream == before);
        FUZZ_CHECK(ReadMemoryBlock(stream) == old);
    }
    QVFreeMemory(stream);

    std::string file = FuzzFolder() + "/appended.gif";
    WriteFileBytes(file, old);
    WideString path = ToWide(file);
    if (Append(path.c_str(), dib, nullptr, &options)) {
        Bytes inFile = ReadFileBytes(file);
        CheckAppended(inFile, oldFrames);
        // The same frames, whichever kind of stream they were read from and written to.
        FUZZ_CHECK(inMemory.empty() || inFile == inMemory);
    } else {
        FUZZ_CHECK(ReadFileBytes(file) == old);
    }
    remove(file.c_str());
    GlobalFree(dib);
    EndFuzzInput();
    return 0;
}
