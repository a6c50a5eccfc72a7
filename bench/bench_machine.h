// What the benchmark says about the machine it ran on: the processor, how many there are, whether
// the run was pinned to one, how busy the machine was, and the process's page faults. One file per
// system gives the facts.
#pragma once
#include <string>

struct MachineFacts {
    std::string system;  // "Linux", or "Windows" and the Wine version under Wine
    std::string model;   // the processor's name, or empty
    long cpusOnline;
    int cpusAllowed;  // those the process may run on; -1 when unknown
    int cpu;          // the one it runs on now
};

void ReadMachineFacts(MachineFacts* facts);

// The page faults the process has taken so far, soft and hard; -1 where the system does not say.
long CountPageFaults();

// The file of the 1, 5 and 15 minute load averages (Linux's, through Wine's drive for / too).
extern const char* const LOAD_AVERAGE_PATH;
