// What gifplugin.dll provides for itself that the statically linked runtime would otherwise take
// from a further library (Windows only): the C++ runtime's thread hooks, over kernel32 rather than
// a threads library. Its start-up routine calls them.
#pragma once

// Runs the destructors of the calling thread's slot values, as a thread's end does. At the
// DLL's unloading (unloading != 0) the slots are given back to the system as well.
void ReleaseRuntimeThreadValues(int unloading);
