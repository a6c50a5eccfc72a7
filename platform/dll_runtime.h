// What gifplugin.dll provides for itself that the statically linked runtime would otherwise take
// from a further library (Windows only): the C++ runtime's thread hooks, over kernel32 rather than
// a threads library, and the stack protector's guard and failure. Its start-up routine calls both.
#pragma once

// Sets the stack protector's guard to a value of this process's own. Called first at the DLL's
// loading, before any protected function runs.
void InitStackGuard(void);

// Runs the destructors of the calling thread's slot values, as a thread's end does. At the
// DLL's unloading (unloading != 0) the slots are given back to the system as well.
void ReleaseRuntimeThreadValues(int unloading);
