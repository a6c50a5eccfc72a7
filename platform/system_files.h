// The system's file calls by UTF-16 path, for the host library: on Windows the C runtime's wide
// calls, so that any name a Windows path holds opens; elsewhere the name in UTF-8. Header-only,
// like the conversion beneath it. An unpaired surrogate names no file on either side.
#pragma once
#include <fcntl.h>

#include <string>

#include "utf16.h"
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

// A descriptor for the file at path, opened in binary with open()'s flags and, when it is
// created, mode; -1 when it cannot be.
inline int OpenSystemFile(const WCHAR* path, int flags, int mode) {
    std::string name;
    if (!ConvertUtf16ToUtf8(path, 1, &name)) return -1;
#ifdef _WIN32
    return _wopen(path, flags | _O_BINARY, mode);
#else
    return open(name.c_str(), flags, mode);
#endif
}

// 1 when the file at path was deleted.
inline int DeleteSystemFile(const WCHAR* path) {
    std::string name;
    if (!ConvertUtf16ToUtf8(path, 1, &name)) return 0;
#ifdef _WIN32
    return _wunlink(path) == 0;
#else
    return unlink(name.c_str()) == 0;
#endif
}
