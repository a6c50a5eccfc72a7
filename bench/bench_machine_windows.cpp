// The machine's facts on Windows: the processor's name from the registry, the process's affinity
// mask, whether Wine runs it (its ntdll exports wine_get_version), and its page faults from the
// process memory counters.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include "bench_machine.h"

// Wine maps the drive Z: to the Linux machine's /.
const char* const LOAD_AVERAGE_PATH = "Z:\\proc\\loadavg";

void ReadMachineFacts(MachineFacts* facts) {
    facts->system = "Windows";
    typedef const char*(__cdecl * WineVersion)(void);
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    WineVersion wineVersion =
        ntdll ? (WineVersion)(void*)GetProcAddress(ntdll, "wine_get_version") : nullptr;
    if (wineVersion) facts->system += std::string(" under Wine ") + wineVersion();

    char name[256] = "";
    DWORD size = sizeof name;
    if (RegGetValueA(HKEY_LOCAL_MACHINE, "HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                     "ProcessorNameString", RRF_RT_REG_SZ, nullptr, name, &size) != ERROR_SUCCESS) {
        name[0] = 0;
    }
    facts->model = name;
    facts->cpusOnline = (long)GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    DWORD_PTR processMask = 0, systemMask = 0;
    facts->cpusAllowed = -1;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) {
        facts->cpusAllowed = 0;
        for (; processMask; processMask &= processMask - 1) facts->cpusAllowed++;
    }
    facts->cpu = (int)GetCurrentProcessorNumber();
}

long CountPageFaults() {
    PROCESS_MEMORY_COUNTERS counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    // A running process has taken faults; a count of none is a system that keeps none (Wine).
    return counters.PageFaultCount ? (long)counters.PageFaultCount : -1;
}
