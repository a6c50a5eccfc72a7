// The plug-in copies of gifab on Linux: each shared object by dlopen, kept apart (RTLD_LOCAL), so
// that two copies with the same symbols do not resolve to one.
#include <dlfcn.h>
#include <stdio.h>

#include "plugin_copy.h"

int OpenPluginCopy(const char* path, PluginCopy* copy) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        fprintf(stderr, "gifab: %s\n", dlerror());
        return 0;
    }
    copy->info = (GifFileInfoProc)dlsym(library, "_QVGifFileInfo");
    copy->load = (GifFileLoadProc)dlsym(library, "_QVGifFileLoad");
    copy->save = (GifFileSaveProc)dlsym(library, "_QVGifFileSave");
    if (copy->info && copy->load && copy->save) return 1;
    fprintf(stderr, "gifab: %s lacks an export of the plug-in\n", path);
    return 0;
}
