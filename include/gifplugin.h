// The GIF plug-in's interface for host programs: the three exported entry points, the status
// codes the host reads after a call, and the byte offsets of the information record.
// The host guide (host-guide.md) gives the whole contract: the DIBs, ownership, progress, threads.
// C99 or C++; included as <gifplugin/gifplugin.h>.
#pragma once
#include <stdint.h>

#include "win_services.h"

// Last status after a call (the host library's SetErrorStatus).
#define GIF_STATUS_SUCCESS 0
#define GIF_STATUS_CANCELLED 1
#define GIF_STATUS_NO_DIALOG 2
#define GIF_STATUS_UNSUPPORTED_KIND 4
#define GIF_STATUS_FAILURE 6

// The information record: 2128 bytes owned by the caller, little-endian fields at fixed offsets.
// Bytes not listed belong to the host and are never written.
#define GIF_INFO_RECORD_SIZE 2128
#define GIF_INFO_COLOR_DEPTH 0      // 16-bit, bits per pixel of the requested image, 1 to 8
#define GIF_INFO_WIDTH 12           // unsigned 32-bit
#define GIF_INFO_HEIGHT 16          // unsigned 32-bit
#define GIF_INFO_ROW_BYTES 20       // signed 32-bit, rows padded to 4 bytes at colorDepth
#define GIF_INFO_IMAGE_BYTES 24     // signed 32-bit, height x rowBytes
#define GIF_INFO_VERSION 28         // 16-bit, 6 for GIF87a, 7 for GIF89a
#define GIF_INFO_INTERLACE_FLAG 30  // 16-bit, 1 when the requested image is interlaced
#define GIF_INFO_IMAGE_COUNT 32     // 16-bit, image descriptors in the stream
#define GIF_INFO_COMMENT_TEXT 40    // 2048 bytes, NUL-terminated, at most 2047 characters
#define GIF_INFO_COMMENT_SIZE 2048

// A non-null, non-empty path names a file; otherwise memHandle is a memory block with the stream.
// Returns 1 when the stream's images have a total height above 0.
PLUGIN_EXPORT int32_t _QVGifFileInfo(const WCHAR* path, HGLOBAL memHandle, int32_t imageIndex,
                                     void* info);

// Frame frameIndex as a packed DIB (1, 4 or 8 bits) that passes to the caller, or null.
PLUGIN_EXPORT HGLOBAL _QVGifFileLoad(const WCHAR* path, HGLOBAL memHandle, int32_t frameIndex,
                                     uint64_t progressContext, uint64_t dialogParam1,
                                     uint64_t dialogParam2, uint64_t dialogParam3);

// Writes dib as GIF89a to path, or to a new memory block handed back through outHandle when the
// path is null or empty; with append, adds it as the last frame of the existing stream there.
PLUGIN_EXPORT int32_t _QVGifFileSave(const WCHAR* path, HGLOBAL dib, HGLOBAL* outHandle,
                                     int32_t interlaced, int32_t transparent, uint16_t red,
                                     uint16_t green, uint16_t blue, int32_t append, uint32_t delay,
                                     const char* comment, uint64_t progressContext,
                                     uint64_t dialogParam1, uint64_t dialogParam2,
                                     uint64_t dialogParam3);

// The entry points' types, for a host that finds them by name at run time (GetProcAddress,
// dlsym) instead of linking the import library.
typedef int32_t (*GifFileInfoProc)(const WCHAR* path, HGLOBAL memHandle, int32_t imageIndex,
                                   void* info);
typedef HGLOBAL (*GifFileLoadProc)(const WCHAR* path, HGLOBAL memHandle, int32_t frameIndex,
                                   uint64_t progressContext, uint64_t dialogParam1,
                                   uint64_t dialogParam2, uint64_t dialogParam3);
typedef int32_t (*GifFileSaveProc)(const WCHAR* path, HGLOBAL dib, HGLOBAL* outHandle,
                                   int32_t interlaced, int32_t transparent, uint16_t red,
                                   uint16_t green, uint16_t blue, int32_t append, uint32_t delay,
                                   const char* comment, uint64_t progressContext,
                                   uint64_t dialogParam1, uint64_t dialogParam2,
                                   uint64_t dialogParam3);
