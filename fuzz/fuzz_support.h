// What the fuzz targets share: the frame around every input (controls reset, a ceiling on block
// sizes, and a crash for a block left allocated or locked, a data file left open or a temporary
// file left behind), the process's own folders, the check of a loaded DIB, and input options.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "test_support.h"

// Every block the plug-in asks for beyond this fails as if memory had run out: a 13-byte stream
// may ask for a canvas of 4 GiB, which is the stream's right but no use to a fuzzer.
#define FUZZ_BLOCK_CEILING ((SIZE_T)4 << 20)
// Each target's entry, which libFuzzer and the replay call.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// The progress context the targets pass: any value but 0, which would open the dialog.
#define FUZZ_PROGRESS_CONTEXT 0x5EEDu

// A failed check is a crash: the message, then abort(), which libFuzzer records with its input.
#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : FailFuzzCheck(#condition, __FILE__, __LINE__))
[[noreturn]] void FailFuzzCheck(const char* condition, const char* file, int line);

// Start of an input: host controls and the layer's faults reset, the block ceiling set.
void BeginFuzzInput(void);
// End of an input: checks that the live blocks are as many as at the start, none is locked, no
// data file is open and the temporary folder is empty. The targets free what they made first.
void EndFuzzInput(void);
// Disarms every injected fault and clears the host's counts, the ceiling kept: between a call
// under a fault and the looks at what it left, which must not meet a fault still armed.
void DisarmFuzzFaults(void);

// A folder of the process's own, made on first use and removed at exit, for the files a target
// writes; the system's temporary folder points at its "tmp" sub-folder from then on, so that
// the appending save's temporary files land where EndFuzzInput looks for them.
std::string FuzzFolder(void);

// Checks a DIB the loader returned: unlocked; a 40-byte header of 1, 4 or 8 bits, bottom-up,
// uncompressed; a table of 1 to 2^depth entries; a block exactly as large as header, table and
// rows.
void CheckLoadedDib(HGLOBAL dib);

// Options taken from an input's last bytes, libspng-style: what comes before them is the
// payload, so that a seed is a stream with a few bytes behind it.
struct FuzzOptions {
    const uint8_t* payload;
    size_t payloadSize;
    uint8_t bytes[8];  // the option bytes, zeros where the input was too short
};
// Splits an input into its payload and its last optionCount (at most 8) bytes.
FuzzOptions SplitFuzzInput(const uint8_t* data, size_t size, size_t optionCount);

// Arms fault kind (FAULT_* of fuzz_inputs.h) for the n-th such call, n from 1. Only right after
// a reset (BeginFuzzInput, DisarmFuzzFaults): the layer counts from the arming, the host from
// its reset.
void ArmFuzzFault(int kind, int n);
// How many calls of the kind a fault counts have been made since the last reset.
int CountFaultCalls(int kind);
