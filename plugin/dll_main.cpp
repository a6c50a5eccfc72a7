// Start-up routine of gifplugin.dll (Windows only). The plug-in keeps no state, so loading and
// unloading it, for a process or a thread, have nothing to set up or release.
#include "win_services.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
