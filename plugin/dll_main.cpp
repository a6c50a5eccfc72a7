// Start-up routine of gifplugin.dll (Windows only). The plug-in keeps no state, so loading and
// unloading it, for a process or a thread, have nothing to set up or release.
#include "win_services.h"

// The loader finds it by name; nothing of ours calls it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
