// Between the host library's own sources: the call counts and log, and the parts of the reset that
// live beside the functions they steer. Not exported; tools and tests use host_controls.h.
#pragma once

// The host functions, as their calls are counted and logged.
enum HostCallKind {
    HOST_SET_ERROR_STATUS,
    HOST_PERCENT_DLG_OPEN,
    HOST_PERCENT_DLG_CLOSE,
    HOST_PERCENT_PROGRESS,
    HOST_GET_IMAGE_KIND,
    HOST_DIB_NUM_COLORS,
    HOST_DATA_FILE_READ_OPEN_EX,
    HOST_DATA_FILE_CREATE_OPEN_EX,
    HOST_DATA_FILE_OPEN_EX,
    HOST_DATA_FILE_SIZE_EX,
    HOST_HREAD_EX,
    HOST_HWRITE_EX,
    HOST_LLSEEK_EX,
    HOST_DATA_FILE_CLOSE_EX,
    HOST_DATA_FILE_DELETE_EX,
    HOST_DATA_FILE_DELETE,
    HOST_QV_FREE_MEMORY,
    HOST_CALL_KINDS
};

// Counts one call of the host function `kind` and, while recording, logs the line: the name,
// then, when detailFormat is not null, a space and the printf-formatted details. Returns 1 when
// the fault armed for that function hits this call, else 0.
int NoteHostCall(HostCallKind kind, const char* detailFormat, ...)
    __attribute__((format(printf, 2, 3)));
// Arms the fault of `kind` for its k-th call since the reset, counting from 1; 0 disarms.
void ArmHostCallFault(HostCallKind kind, int k);
// Host state kept apart per thread is kept in HOST_SHARDS shards; this is the calling thread's.
const unsigned HOST_SHARDS = 64;
unsigned HostShard(void);
// The parts of ResetHostControls, each beside the controls it clears.
void ResetHostCallLog(void);
void ResetHostProgressControls(void);
