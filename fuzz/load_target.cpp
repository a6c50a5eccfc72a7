// Fuzz target of the load entry: the input as a memory stream, frames 0 to 3 loaded with a
// progress context of the caller's. Every DIB that comes back must be consistent in itself and
// unlocked, and is freed; a load reports success exactly when it returns a DIB; the progress
// reports carry the caller's context; the stream is never written.
#include "fuzz_support.h"
#include "gifplugin.h"

namespace {

const int32_t FRAMES_LOADED = 4;

int CheckProgressContext(int, int, uint64_t progressContext) {
    FUZZ_CHECK(progressContext == FUZZ_PROGRESS_CONTEXT);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BeginFuzzInput();
    SetHostProgressHook(CheckProgressContext);
    Bytes input(data, data + size);
    HGLOBAL stream = MakeMemoryBlock(input);
    FUZZ_CHECK(stream != nullptr);
    for (int32_t frame = 0; frame < FRAMES_LOADED; frame++) {
        HGLOBAL dib = _QVGifFileLoad(nullptr, stream, frame, FUZZ_PROGRESS_CONTEXT, 0, 0, 0);
        int status = GetLastHostStatus();
        if (dib) {
            FUZZ_CHECK(status == 0);
            CheckLoadedDib(dib);
            FUZZ_CHECK(GlobalFree(dib) == nullptr);
        } else {
            FUZZ_CHECK(status == 6);
        }
    }
    // The caller brought a context of its own: no dialog of the host's.
    FUZZ_CHECK(CountHostCalls("PercentDlgOpen") == 0);
    FUZZ_CHECK(ReadMemoryBlock(stream) == input);
    GlobalFree(stream);
    EndFuzzInput();
    return 0;
}
