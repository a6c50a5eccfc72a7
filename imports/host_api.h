// What the plug-in imports from the host common library (module Ra10Der64A): stream input and
// output over files and memory blocks, the progress dialog, the last status and two DIB services.
// The plug-in relies on nothing of the host beyond these declarations.
#pragma once
#include <stdint.h>

#include "win_services.h"

#ifdef __cplusplus
#define HOST_API extern "C"
#else
#define HOST_API
#endif

// An open stream of the host: a file, or a memory block. Opaque to the plug-in.
typedef struct HostDataFile* HDATAFILE;

// GetImageKind's answer; only its first field is relied on.
typedef struct ImageKindRecord {
    int16_t kind;  // 16 and above: an image kind the plug-in cannot write
    int16_t reserved[3];
} ImageKindRecord;

// Status codes (SetErrorStatus); the host reads the last one after a call. They are the public
// header's GIF_STATUS_* codes, as the plug-in's entry points assert.
enum {
    STATUS_SUCCESS = 0,
    STATUS_CANCELLED = 1,
    STATUS_NO_DIALOG = 2,
    STATUS_UNSUPPORTED_KIND = 4,
    STATUS_FAILURE = 6
};

HOST_API void SetErrorStatus(int status);
HOST_API int PercentDlgOpen(uint64_t dialogParam1, uint64_t dialogParam2, uint64_t dialogParam3);
HOST_API void PercentDlgClose(void);
// 0 when the user has cancelled.
HOST_API int PercentProgress(int done, int total, int low, int high, uint64_t progressContext);
HOST_API struct ImageKindRecord GetImageKind(HGLOBAL dib);
HOST_API int DibNumColors(const BITMAPINFOHEADER* header);

// A non-null, non-empty path names a file; otherwise the memory block memHandle is the stream.
HOST_API HDATAFILE DataFileReadOpenEx(const WCHAR* path, HGLOBAL memHandle);
HOST_API uint32_t DataFileSizeEx(HDATAFILE file);
HOST_API int32_t __hreadEx(HDATAFILE file, void* buffer, int32_t count);
// An empty or null path creates a new memory stream.
HOST_API HDATAFILE DataFileCreateOpenEx(const WCHAR* path);
HOST_API HDATAFILE DataFileOpenEx(const WCHAR* path, HGLOBAL memHandle);
HOST_API int32_t __llseekEx(HDATAFILE file, int32_t offset, int origin);  // origin 0 start, 2 end
HOST_API int32_t __hwriteEx(HDATAFILE file, const void* buffer, int32_t count);  // 0 on failure
// Given a pointer, stores there the handle of the block a memory stream wrote; given null, a
// memory stream's block is freed.
HOST_API void DataFileCloseEx(HDATAFILE file, HGLOBAL* outHandle);
HOST_API int DataFileDeleteEx(const WCHAR* path);
HOST_API int DataFileDelete(const WCHAR* path);
HOST_API void QVFreeMemory(HGLOBAL mem);
