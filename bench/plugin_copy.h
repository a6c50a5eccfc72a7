// A copy of the plug-in loaded from a file of its own, reached through its exports by name, so
// that two builds run side by side in one process (gifab). One file per system opens it.
#pragma once
#include "gifplugin.h"

struct PluginCopy {
    GifFileInfoProc info;
    GifFileLoadProc load;
    GifFileSaveProc save;
};

// Loads the plug-in at path and finds its three exports; 0, with a message on stderr, if not.
int OpenPluginCopy(const char* path, PluginCopy* copy);
