// UTF-8 <-> UTF-16 conversion for paths: the kernel services and the host take UTF-16 paths,
// the POSIX file calls and the command line speak UTF-8. Header-only, shared by every side.
#pragma once
#include <stdint.h>

#include <string>

#include "win_services.h"

typedef std::basic_string<WCHAR> WideString;

// Invalid sequences become U+FFFD rather than being dropped, so a bad name never maps to another
// existing name.
inline WideString Utf8ToUtf16(const std::string& text) {
    WideString wide;
    size_t i = 0;
    while (i < text.size()) {
        uint8_t lead = (uint8_t)text[i];
        int extra = lead < 0x80 ? 0 : (lead & 0xE0) == 0xC0 ? 1 : (lead & 0xF0) == 0xE0 ? 2
                  : (lead & 0xF8) == 0xF0 ? 3 : -1;
        uint32_t c = extra == 0 ? lead : extra == 1 ? (lead & 0x1Fu) : extra == 2 ? (lead & 0x0Fu)
                   : (lead & 0x07u);
        size_t k = 1;
        for (; extra > 0 && k <= (size_t)extra; k++) {
            if (i + k >= text.size() || ((uint8_t)text[i + k] & 0xC0) != 0x80) break;
            c = (c << 6) | ((uint8_t)text[i + k] & 0x3Fu);
        }
        if (extra < 0 || k != (size_t)extra + 1 || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
            c = 0xFFFD;
            k = 1;
        }
        i += extra > 0 && c != 0xFFFD ? (size_t)extra + 1 : k;
        if (c >= 0x10000) {
            c -= 0x10000;
            wide.push_back((WCHAR)(0xD800 + (c >> 10)));
            wide.push_back((WCHAR)(0xDC00 + (c & 0x3FF)));
        } else {
            wide.push_back((WCHAR)c);
        }
    }
    return wide;
}

// Reads up to the NUL; a null pointer gives the empty string.
inline std::string Utf16ToUtf8(const WCHAR* text) {
    std::string out;
    for (; text && *text; text++) {
        uint32_t c = (uint16_t)*text;
        if (c >= 0xD800 && c < 0xDC00 && (uint16_t)text[1] >= 0xDC00 && (uint16_t)text[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((uint16_t)text[1] - 0xDC00);
            text++;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back((char)c);
        } else if (c < 0x800) {
            out.push_back((char)(0xC0 | (c >> 6)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back((char)(0xE0 | (c >> 12)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        } else {
            out.push_back((char)(0xF0 | (c >> 18)));
            out.push_back((char)(0x80 | ((c >> 12) & 0x3F)));
            out.push_back((char)(0x80 | ((c >> 6) & 0x3F)));
            out.push_back((char)(0x80 | (c & 0x3F)));
        }
    }
    return out;
}
