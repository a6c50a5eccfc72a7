// The stack protector's guard and failure of every Windows binary of the build (linked through
// platform_headers), in place of MinGW's libssp: its random guard imports ADVAPI32.dll, a DLL the
// plug-in must not need and whose loading moves where Wine's heap puts each call's blocks.
#include <stdint.h>

#include "win_services.h"

extern "C" {
// What code built with -fstack-protector-strong reads and calls.
extern uintptr_t __stack_chk_guard;
__attribute__((noreturn)) void __stack_chk_fail(void);
}

namespace {

const unsigned FAST_FAIL_STACK_COOKIE = 2;

// As the system's own cookie does: the counter, the clock and where the stack and the module lie,
// each different in each process. The module's start-up runs it before its other constructors
// and before any protected function; unprotected itself: it changes the guard it would check.
__attribute__((constructor(101), no_stack_protector)) void InitStackGuard(void) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    uintptr_t local = 0;
    uintptr_t guard = (uintptr_t)counter.QuadPart ^ ((uintptr_t)now.dwHighDateTime << 32) ^
                      now.dwLowDateTime ^ ((uintptr_t)&local << 16) ^ (uintptr_t)&InitStackGuard;
    // A zero byte first stops a string overrun from copying the guard back over itself.
    __stack_chk_guard = guard & ~(uintptr_t)0xFF;
}

}  // namespace

// A value the compiler does not know, until InitStackGuard gives the process's own.
uintptr_t __stack_chk_guard = 0x2B992DDFA23249D6u;

// A smashed stack cannot be trusted to unwind or to run a handler: the process ends at once, by
// the system's fast-fail interrupt, reported as a stack-cookie failure (code 2).
void __stack_chk_fail(void) {
    __asm__ volatile("int $0x29" : : "c"(FAST_FAIL_STACK_COOKIE));
    __builtin_unreachable();
}
