// The machine's facts on Linux: /proc/cpuinfo's model name and the process's CPU affinity.
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

#include "bench_machine.h"

const char* const LOAD_AVERAGE_PATH = "/proc/loadavg";

void ReadMachineFacts(MachineFacts* facts) {
    facts->system = "Linux";
    facts->model.clear();
    std::ifstream in("/proc/cpuinfo");
    const char prefix[] = "model name\t: ";
    std::string line;
    while (facts->model.empty() && std::getline(in, line)) {
        if (line.compare(0, strlen(prefix), prefix) == 0) {
            facts->model = line.substr(strlen(prefix));
        }
    }
    facts->cpusOnline = sysconf(_SC_NPROCESSORS_ONLN);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    int got = sched_getaffinity(0, sizeof allowed, &allowed);
    facts->cpusAllowed = got == 0 ? CPU_COUNT(&allowed) : -1;
    facts->cpu = sched_getcpu();
}
