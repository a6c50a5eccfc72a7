// The one write of the GIF writer: a host write whose failure becomes GifWriteError.
#include "write_or_fail.h"

int32_t WriteOrFail(HDATAFILE file, const void* bytes, int32_t count) {
    int32_t written = __hwriteEx(file, bytes, count);
    if (written == 0) throw GifWriteError{};
    return written;
}
