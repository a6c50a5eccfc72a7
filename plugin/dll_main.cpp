// Start-up routine of gifplugin.dll (Windows only). The plug-in keeps no state of its own; the
// runtime linked into it wants a thread's current exceptions released when the thread ends or the
// DLL is unloaded (at the process's end the system does it).
#include "dll_runtime.h"
#include "win_services.h"

// The loader finds it by name; nothing of ours calls it.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID);

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_THREAD_DETACH) ReleaseRuntimeThreadValues(0);
    if (reason == DLL_PROCESS_DETACH && !reserved) ReleaseRuntimeThreadValues(1);
    return TRUE;
}
