// The plug-in copies of gifab on Windows: each DLL by LoadLibrary under a name of its own, so that
// the loader keeps two copies apart; each finds Ra10Der64A.dll beside the program.
#include <stdio.h>
#include <windows.h>

#include "plugin_copy.h"

int OpenPluginCopy(const char* path, PluginCopy* copy) {
    HMODULE library = LoadLibraryA(path);
    if (!library) {
        fprintf(stderr, "gifab: cannot load %s (error %lu)\n", path, GetLastError());
        return 0;
    }
    copy->info = (GifFileInfoProc)(void*)GetProcAddress(library, "_QVGifFileInfo");
    copy->load = (GifFileLoadProc)(void*)GetProcAddress(library, "_QVGifFileLoad");
    copy->save = (GifFileSaveProc)(void*)GetProcAddress(library, "_QVGifFileSave");
    if (copy->info && copy->load && copy->save) return 1;
    fprintf(stderr, "gifab: %s lacks an export of the plug-in\n", path);
    return 0;
}
