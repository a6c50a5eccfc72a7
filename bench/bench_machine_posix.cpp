// The machine's facts on Linux: /proc/cpuinfo's model name, the process's CPU affinity and its
// page faults from getrusage.
#include <sched.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include "bench_machine.h"

// Asks the kernel afresh on each call and keeps no state, so the processor and the fault count can
// differ between calls.
const char* const LOAD_AVERAGE_PATH = "/proc/loadavg";

void ReadMachineFacts(MachineFacts* facts) {
    facts->system = "Linux";
    facts->model.clear();
    std::ifstream in("/proc/cpuinfo");
    const char prefix[] = "model name\t: ";
    std::string line;
    // Stops at the first name found, as the file repeats it per processor; without a match the
    // model stays empty.
    while (facts->model.empty() && std::getline(in, line)) {
        if (line.compare(0, strlen(prefix), prefix) == 0) {
            facts->model = line.substr(strlen(prefix));
        }
    }
    facts->cpusOnline = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Pid 0 means the calling thread; failure gives -1, not a count of zero.
    int got = sched_getaffinity(0, sizeof allowed, &allowed);
    facts->cpusAllowed = got == 0 ? CPU_COUNT(&allowed) : -1;
    facts->cpu = sched_getcpu();
}

long CountPageFaults() {
    struct rusage usage;
    if (getrusage(RUSAGE_SELF, &usage) != 0) return -1;
    return usage.ru_minflt + usage.ru_majflt;
}
