// Between the host library's own sources: the call log and the parts of the reset that live
// beside the functions they steer. Not exported; tools and tests use host_controls.h.
#pragma once

// Counts one call of the host function `name` and, while recording, logs the line: the name,
// then, when detailFormat is not null, a space and the printf-formatted details.
void NoteHostCall(const char* name, const char* detailFormat, ...);
// The parts of ResetHostControls, each beside the controls it clears.
void ResetHostCallLog(void);
void ResetHostProgressControls(void);
void ResetHostStreamControls(void);
