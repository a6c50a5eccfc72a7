// Placeholder until this component is written.
#include "append_frame.h"

int AppendGifFrame(const WCHAR*, HGLOBAL, HGLOBAL*, int, int, uint16_t, uint16_t, uint16_t,
                   uint32_t, const char*, uint64_t) {
    return 0;
}
