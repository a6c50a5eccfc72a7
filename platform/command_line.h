// The program's arguments in UTF-8, for the command-line tools. On Windows the narrow argv of the
// C runtime is in the ANSI code page, which cannot hold every file name: the arguments are read
// again from the wide command line. Elsewhere argv is UTF-8 already.
#pragma once
#include <string>
#include <vector>

#include "utf16.h"
#ifdef _WIN32
#include <shellapi.h>
#endif

inline std::vector<std::string> GetUtf8Arguments(int argc, char** argv) {
    std::vector<std::string> arguments;
#ifdef _WIN32
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide) {
        for (int i = 0; i < count; i++) arguments.push_back(Utf16ToUtf8(wide[i]));
        LocalFree(wide);
        return arguments;
    }
#endif
    for (int i = 0; i < argc; i++) arguments.push_back(argv[i]);
    return arguments;
}
