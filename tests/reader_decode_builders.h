// Builders for the decoding tests' hand-made input (an LSB-first LZW code packer, sub-block
// chains, the blocks of a GIF stream) and a recorder of the progress reports the host sees.
#pragma once
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

typedef std::vector<std::pair<int, int>> CodeList;  // (code, width in bits)

// The widths a GIF decoder reads the given codes with.
CodeList WithReadWidths(int minCodeSize, const std::vector<int>& codes);
Bytes PackCodes(const CodeList& codes);
Bytes ChainSubBlocks(const Bytes& data, int blockSize, bool terminate);
Bytes ImageData(int minCodeSize, const std::vector<int>& codes, int blockSize);
Bytes GifHeader(const char* signature, int width, int height, int flags,
                const std::vector<uint32_t>& globalColours);
Bytes GraphicControl(int disposal, int transparentIndex);
Bytes ImageBlock(int left, int top, int width, int height, bool interlaced,
                 const std::vector<uint32_t>& localColours, const Bytes& data);
Bytes Concat(std::initializer_list<Bytes> parts);

// Clears the list and hooks the host's trace, which then adds every "progress DONE TOTAL" line.
void RecordProgressInto(std::vector<std::string>* lines);
