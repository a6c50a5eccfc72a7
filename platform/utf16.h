// UTF-8 <-> UTF-16 conversion: the kernel services and the host take UTF-16 paths, the POSIX
// file calls and the command line speak UTF-8. Header-only, the one conversion of every side.
#pragma once
#include <stdint.h>

#include <string>

#include "win_services.h"

typedef std::basic_string<WCHAR> WideString;

// Malformed UTF-8 (a stray continuation byte, a cut sequence, an overlong form, a surrogate)
// fails a strict conversion; otherwise each bad byte becomes U+FFFD, never dropped, so a bad
// name cannot map to another existing name.
inline int ConvertUtf8ToUtf16(const char* text, int strict, WideString* out) {
    static const uint32_t SMALLEST[] = {0, 0x80, 0x800, 0x10000};
    out->clear();
    const uint8_t* p = (const uint8_t*)(text ? text : "");
    while (*p) {
        uint32_t lead = *p;
        int extra = lead < 0x80   ? 0
                    : lead < 0xC0 ? -1
                    : lead < 0xE0 ? 1
                    : lead < 0xF0 ? 2
                    : lead < 0xF8 ? 3
                                  : -1;
        int ok = extra >= 0;
        uint32_t c = ok ? lead & (0x7Fu >> extra) : 0;
        for (int k = 1; ok && k <= extra; k++) {
            if ((p[k] & 0xC0) != 0x80)
                ok = 0;
            else
                c = (c << 6) | (p[k] & 0x3Fu);
        }
        if (ok && (c < SMALLEST[extra] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))) ok = 0;
        if (!ok) {
            if (strict) return 0;
            c = 0xFFFD;
            extra = 0;
        }
        p += extra + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            out->push_back((WCHAR)(0xD800 + (c >> 10)));
            out->push_back((WCHAR)(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back((WCHAR)c);
        }
    }
    return 1;
}

// Reads up to the NUL; a null pointer gives the empty string. An unpaired surrogate fails a
// strict conversion (no file can be named by it that a Windows host would find again), and
// becomes U+FFFD otherwise.
inline int ConvertUtf16ToUtf8(const WCHAR* text, int strict, std::string* out) {
    out->clear();
    for (; text && *text; text++) {
        uint32_t c = (uint16_t)*text;
        if (c >= 0xD800 && c < 0xE000) {
            uint32_t low = (uint16_t)text[1];
            if (c < 0xDC00 && low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                text++;
            } else if (strict) {
                return 0;
            } else {
                c = 0xFFFD;
            }
        }
        if (c < 0x80) {
            out->push_back((char)c);
            continue;
        }
        int extra = c < 0x800 ? 1 : c < 0x10000 ? 2 : 3;
        static const uint8_t LEAD[] = {0, 0xC0, 0xE0, 0xF0};
        out->push_back((char)(LEAD[extra] | (c >> (6 * extra))));
        for (int k = extra - 1; k >= 0; k--) out->push_back((char)(0x80 | ((c >> (6 * k)) & 0x3F)));
    }
    return 1;
}

inline WideString Utf8ToUtf16(const std::string& text) {
    WideString wide;
    ConvertUtf8ToUtf16(text.c_str(), 0, &wide);
    return wide;
}

inline std::string Utf16ToUtf8(const WCHAR* text) {
    std::string narrow;
    ConvertUtf16ToUtf8(text, 0, &narrow);
    return narrow;
}
