// Fuzz target of the failure paths: the input (five option bytes, fuzz_inputs.h) picks a load, a
// save or an append of a small corpus file, from a file or in memory, and one allocation, lock,
// read, write or progress report to fail. Run once without the fault and once with it, the call
// must either fail cleanly (the failure status, nothing handed back, no half-written file, the
// old stream untouched) or, when the fault was never reached or changed nothing, give exactly
// what it gave without it.
#include <stdio.h>

#include "fuzz_inputs.h"
#include "fuzz_support.h"
#include "gifplugin.h"
#include "host_api.h"

namespace {

// Small files of the corpus, each with something of its own: frames drawn over each other, a
// 16-colour interlaced GIF87a, local tables, many frames, 2 colours, a 65535-pixel row, frames
// of other sizes than the screen's. Inputs name a file by its place here, those kept in
// fuzz/regressions/ too: new files go at the end.
const char* const FILES[] = {
    "imagegif-beacon.gif",
    "giflib-treescap-interlaced.gif",
    "gifsuite-animated-loop-interlaced.gif",
    "pillow-transparent-dispose.gif",
    "gdkpixbuf-test-animation.gif",
    "wuffs-pjw-thumbnail.gif",
    "pygif-max-width.gif",
    "pillow-missing-background.gif",
};
const int FILE_COUNT = sizeof FILES / sizeof FILES[0];
const WCHAR EMPTY_PATH[] = {0};

struct FaultCase {
    int operation;     // FAULT_OP_*
    int faultKind;     // FAULT_ALLOC to FAULT_CANCEL
    int faultCount;    // the call that fails, from 1
    std::string file;  // the corpus file's path
    Bytes source;      // its bytes
    int32_t frame;     // loaded, or saved as the image
    int interlaced;
    int transparent;
    uint64_t progressContext;
};

// What one run of the operation gave.
struct Outcome {
    int32_t result;
    int status;
    int faultCalls;    // calls of the fault's kind the run made
    Bytes output;      // the DIB, the saved stream, or the stream appended to
    int outputExists;  // the saved file is there; the appended block is the one given
};

int IsLoad(int operation) {
    return operation == FAULT_OP_LOAD_FILE || operation == FAULT_OP_LOAD_MEMORY;
}

int IsFile(int operation) { return operation % 2 == 0; }

std::string OutputFile(void) { return FuzzFolder() + "/output.gif"; }

Outcome Run(const FaultCase* c, HGLOBAL image, int faultCount) {
    Outcome outcome = {};
    WideString output = ToWide(OutputFile());
    WideString source = ToWide(c->file);
    HGLOBAL block = nullptr;
    HGLOBAL given = nullptr;
    if (c->operation == FAULT_OP_LOAD_MEMORY || c->operation == FAULT_OP_APPEND_MEMORY) {
        block = MakeMemoryBlock(c->source);
        FUZZ_CHECK(block != nullptr);
        given = block;
    }
    if (c->operation == FAULT_OP_APPEND_FILE) WriteFileBytes(OutputFile(), c->source);

    DisarmFuzzFaults();
    ArmFuzzFault(c->faultKind, faultCount);
    HGLOBAL loaded = nullptr;
    int append = c->operation == FAULT_OP_APPEND_FILE || c->operation == FAULT_OP_APPEND_MEMORY;
    switch (c->operation) {
    case FAULT_OP_LOAD_FILE:
    case FAULT_OP_LOAD_MEMORY:
        loaded = _QVGifFileLoad(IsFile(c->operation) ? source.c_str() : EMPTY_PATH, block, c->frame,
                                c->progressContext, 0, 0, 0);
        outcome.result = loaded != nullptr;
        break;
    default:
        outcome.result =
            _QVGifFileSave(IsFile(c->operation) ? output.c_str() : EMPTY_PATH, image,
                           IsFile(c->operation) ? nullptr : &block, c->interlaced, c->transparent,
                           0, 0, 0, append, 5, "fault", c->progressContext, 0, 0, 0);
        break;
    }
    outcome.status = GetLastHostStatus();
    outcome.faultCalls = CountFaultCalls(c->faultKind);
    DisarmFuzzFaults();

    if (loaded) {
        CheckLoadedDib(loaded);
        outcome.output = ReadMemoryBlock(loaded);
        GlobalFree(loaded);
    } else if (!IsLoad(c->operation) && IsFile(c->operation)) {
        outcome.outputExists = FileExists(OutputFile());
        outcome.output = ReadFileBytes(OutputFile());
        remove(OutputFile().c_str());
    } else if (!IsLoad(c->operation)) {
        // A save hands a block back on success only; an append keeps the old one on failure.
        outcome.outputExists = append && !outcome.result ? block == given : block != nullptr;
        outcome.output = ReadMemoryBlock(block);
        if (block) QVFreeMemory(block);
        block = nullptr;
    }
    if (block) GlobalFree(block);
    return outcome;
}

void CheckFailure(const FaultCase* c, const Outcome* hit) {
    FUZZ_CHECK(hit->status == 6 || (hit->status == 1 && c->faultKind == FAULT_CANCEL));
    switch (c->operation) {
    case FAULT_OP_SAVE_FILE:
    case FAULT_OP_SAVE_MEMORY:
        // A failed output is deleted, and a memory block is not handed back.
        FUZZ_CHECK(!hit->outputExists);
        break;
    case FAULT_OP_APPEND_FILE:
    case FAULT_OP_APPEND_MEMORY:
        // The old stream stays: the same block, the same bytes.
        FUZZ_CHECK(hit->outputExists);
        FUZZ_CHECK(hit->output == c->source);
        break;
    default: break;
    }
}

FaultCase ReadFaultCase(const uint8_t* options) {
    FaultCase c;
    c.operation = options[0] % FAULT_OPERATIONS;
    c.faultKind = FAULT_ALLOC + (options[1] & 7) % (FAULT_KINDS - 1);
    c.faultCount = FaultCountOf(options[1], options[2]);
    c.file = CorpusDir() + "/" + FILES[options[3] % FILE_COUNT];
    c.source = ReadFileBytes(c.file);
    c.frame = options[4] & FAULT_FRAME_MASK;
    c.interlaced = (options[4] & FAULT_SAVE_INTERLACED) != 0;
    c.transparent = (options[4] & FAULT_SAVE_TRANSPARENT) != 0;
    c.progressContext = (options[4] & FAULT_DIALOG) ? 0 : FUZZ_PROGRESS_CONTEXT;
    return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    BeginFuzzInput();
    FuzzOptions split = SplitFuzzInput(data, size, FAULT_OPTION_BYTES);
    FaultCase c = ReadFaultCase(split.bytes);
    FUZZ_CHECK(!c.source.empty());
    HGLOBAL memory = MakeMemoryBlock(c.source);
    FUZZ_CHECK(memory != nullptr);
    // The frame asked for, or the first where the file has fewer; a save writes it.
    HGLOBAL image = _QVGifFileLoad(nullptr, memory, c.frame, FUZZ_PROGRESS_CONTEXT, 0, 0, 0);
    if (!image) {
        c.frame = 0;
        image = _QVGifFileLoad(nullptr, memory, 0, FUZZ_PROGRESS_CONTEXT, 0, 0, 0);
    }
    FUZZ_CHECK(image != nullptr);
    GlobalFree(memory);

    Outcome clean = Run(&c, image, 0);
    FUZZ_CHECK(clean.result == 1 && clean.status == 0);
    Outcome hit = Run(&c, image, c.faultCount);
    if (hit.result) {
        FUZZ_CHECK(hit.status == 0);
        FUZZ_CHECK(hit.output == clean.output);
    } else {
        // Only a fault that was reached may fail the call.
        FUZZ_CHECK(c.faultCount <= clean.faultCalls);
        CheckFailure(&c, &hit);
    }
    GlobalFree(image);
    EndFuzzInput();
    return 0;
}
