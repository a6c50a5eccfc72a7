// The kernel services the plug-in, the host library and the tools use: on Windows the real
// ones from <windows.h>; elsewhere the POSIX stand-in of global_memory.cpp / files.cpp, with the
// same names and signatures, so that every other source compiles unchanged on both.
#pragma once

#ifdef _WIN32
// Without the RPC, OLE and shell headers, whose global names (byte, among others) would collide
// with ours.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#define WS_API
// The plug-in's exports are listed in its module-definition file.
#ifdef __cplusplus
#define PLUGIN_EXPORT extern "C"
#else
#define PLUGIN_EXPORT extern
#endif
#else
#include <stddef.h>
#include <stdint.h>

typedef void* HGLOBAL;
typedef uint32_t UINT;
typedef uint32_t DWORD;
typedef int BOOL;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef int32_t LONG;
typedef size_t SIZE_T;
// One 16-bit UTF-16 unit either way: C++ callers write u"" literals, C callers have no char16_t
// before C11.
#ifdef __cplusplus
typedef char16_t WCHAR;
#else
typedef uint16_t WCHAR;
#endif
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef char* LPSTR;
typedef const char* LPCSTR;

#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GMEM_LOCKCOUNT 0x00FFu
#define GMEM_INVALID_HANDLE 0x8000u
#define GHND 0x0042u
#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#define MAX_PATH 260

typedef struct BITMAPINFOHEADER {
    DWORD biSize;
    LONG biWidth;
    LONG biHeight;
    WORD biPlanes;
    WORD biBitCount;
    DWORD biCompression;
    DWORD biSizeImage;
    LONG biXPelsPerMeter;
    LONG biYPelsPerMeter;
    DWORD biClrUsed;
    DWORD biClrImportant;
} BITMAPINFOHEADER;

typedef struct RGBQUAD {
    BYTE rgbBlue;
    BYTE rgbGreen;
    BYTE rgbRed;
    BYTE rgbReserved;
} RGBQUAD;

#ifdef __cplusplus
#define PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))
#define WS_API extern "C" __attribute__((visibility("default")))
#else
#define PLUGIN_EXPORT extern __attribute__((visibility("default")))
#define WS_API __attribute__((visibility("default")))
#endif

// Movable global memory. A handle is an entry in a table, never a pointer: locking a freed or
// unknown handle returns null, freeing one returns the handle (failure), as on Windows.
WS_API HGLOBAL GlobalAlloc(UINT flags, SIZE_T bytes);
WS_API void* GlobalLock(HGLOBAL mem);
WS_API BOOL GlobalUnlock(HGLOBAL mem);   // nonzero while still locked
WS_API HGLOBAL GlobalFree(HGLOBAL mem);  // null on success
WS_API SIZE_T GlobalSize(HGLOBAL mem);   // 0 for an unknown handle
WS_API UINT GlobalFlags(HGLOBAL mem);    // the lock count in GMEM_LOCKCOUNT
WS_API HGLOBAL GlobalReAlloc(HGLOBAL mem, SIZE_T bytes, UINT flags);

// Temporary files and copies. Paths are UTF-16; the layer converts them to UTF-8.
WS_API DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);
WS_API UINT GetTempFileNameW(LPCWSTR directory, LPCWSTR prefix, UINT unique, LPWSTR tempFileName);
WS_API BOOL CopyFileW(LPCWSTR existingFile, LPCWSTR newFile, BOOL failIfExists);

WS_API int lstrlenW(LPCWSTR text);
WS_API int lstrlenA(LPCSTR text);
WS_API int lstrcmpA(LPCSTR first, LPCSTR second);
#endif
