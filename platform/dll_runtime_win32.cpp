// The runtime pieces of gifplugin.dll that would otherwise bring a library, and its imports, in.
// The C++ runtime MinGW links statically takes a lock around its exceptions' emergency pool and
// keeps the current exceptions per thread, through pthread_* calls; a threads library answering
// them brings thread creation, suspension and context calls into the plug-in's imports. Slim
// locks and thread-local slots of kernel32 answer them here: the plug-in starts no thread and
// inspects none. Here too is a silent end for an uncaught exception.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>

#include "dll_runtime.h"
#include "win_services.h"

// The runtime's view of these types, as its headers declared them when it was built.
typedef intptr_t pthread_mutex_t;
typedef unsigned pthread_mutexattr_t;
typedef long pthread_once_t;
typedef unsigned pthread_key_t;

extern "C" {
int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t* attributes);
int pthread_mutex_destroy(pthread_mutex_t* mutex);
int pthread_mutex_lock(pthread_mutex_t* mutex);
int pthread_mutex_unlock(pthread_mutex_t* mutex);
int pthread_once(pthread_once_t* once, void (*init)(void));
int pthread_key_create(pthread_key_t* key, void (*destructor)(void*));
void* pthread_getspecific(pthread_key_t key);
int pthread_setspecific(pthread_key_t key, const void* value);
}

namespace {

static_assert(sizeof(SRWLOCK) == sizeof(pthread_mutex_t), "a mutex holds a slim lock in place");
// A mutex initialised statically holds this until its first lock; a slim lock starts at 0.
const intptr_t STATIC_MUTEX = -1;

// The runtime makes one key (the current exceptions); a few spare.
const unsigned MAX_KEYS = 8;
const long ONCE_RUNNING = 1, ONCE_DONE = 2;

struct RuntimeKey {
    DWORD slot;                 // the TLS slot
    void (*destructor)(void*);  // run on a value left at the thread's end; may be null
};

SRWLOCK keyLock = SRWLOCK_INIT;
RuntimeKey keys[MAX_KEYS];
unsigned keyCount = 0;  // keys below it are made; guarded by keyLock

SRWLOCK* SlimLockOf(pthread_mutex_t* mutex) {
    InterlockedCompareExchangePointer((void* volatile*)mutex, nullptr, (void*)STATIC_MUTEX);
    return (SRWLOCK*)mutex;
}

}  // namespace

int pthread_mutex_init(pthread_mutex_t* mutex, const pthread_mutexattr_t*) {
    *mutex = 0;
    return 0;
}

int pthread_mutex_destroy(pthread_mutex_t*) { return 0; }

int pthread_mutex_lock(pthread_mutex_t* mutex) {
    AcquireSRWLockExclusive(SlimLockOf(mutex));
    return 0;
}

int pthread_mutex_unlock(pthread_mutex_t* mutex) {
    ReleaseSRWLockExclusive((SRWLOCK*)mutex);
    return 0;
}

// The first caller runs init; any other waits until it has: once per process, so a yield loop.
int pthread_once(pthread_once_t* once, void (*init)(void)) {
    if (InterlockedCompareExchange(once, ONCE_RUNNING, 0) == 0) {
        init();
        InterlockedExchange(once, ONCE_DONE);
        return 0;
    }
    while (InterlockedCompareExchange(once, ONCE_DONE, ONCE_DONE) != ONCE_DONE) Sleep(0);
    return 0;
}

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
    AcquireSRWLockExclusive(&keyLock);
    DWORD slot = keyCount < MAX_KEYS ? TlsAlloc() : TLS_OUT_OF_INDEXES;
    int made = slot != TLS_OUT_OF_INDEXES;
    if (made) {
        keys[keyCount].slot = slot;
        keys[keyCount].destructor = destructor;
        *key = keyCount++;
    }
    ReleaseSRWLockExclusive(&keyLock);
    return made ? 0 : EAGAIN;
}

void* pthread_getspecific(pthread_key_t key) {
    return key < MAX_KEYS ? TlsGetValue(keys[key].slot) : nullptr;
}

int pthread_setspecific(pthread_key_t key, const void* value) {
    if (key >= MAX_KEYS) return EINVAL;
    return TlsSetValue(keys[key].slot, (void*)value) ? 0 : ENOMEM;
}

// The C++ runtime's default end for an exception nobody catches prints its type, demangled, to
// standard error: a demangler and the C runtime's formatted output for a plug-in whose host has
// no console, and whose every exception is caught inside it. Ending at once is what is left.
namespace __gnu_cxx {
void __verbose_terminate_handler();
void __verbose_terminate_handler() { abort(); }
}  // namespace __gnu_cxx

void ReleaseRuntimeThreadValues(int unloading) {
    AcquireSRWLockShared(&keyLock);
    for (unsigned k = 0; k < keyCount; k++) {
        void* value = TlsGetValue(keys[k].slot);
        if (value && keys[k].destructor) {
            TlsSetValue(keys[k].slot, nullptr);
            keys[k].destructor(value);
        }
        if (unloading) TlsFree(keys[k].slot);
    }
    ReleaseSRWLockShared(&keyLock);
}
