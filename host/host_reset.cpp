// The one reset of all the stand-in host library's controls, over the parts that live beside
// what they steer: the call log with the counted faults, and the progress controls.
#include "host_controls.h"
#include "host_internal.h"

HOST_API void ResetHostControls(void) {
    ResetHostCallLog();
    ResetHostProgressControls();
}
