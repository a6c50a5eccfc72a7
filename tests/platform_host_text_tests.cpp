// Tests of the one UTF-8/UTF-16 conversion that the platform layer, the host library and the tools
// share, on every build: strict for names handed to the system, lenient for what is only shown.
#include <string>

#include "test_support.h"

namespace {

// The one UTF-8/UTF-16 conversion: strict for names handed to the system, lenient (U+FFFD for
// every bad byte or unit) for what is only shown or compared.
TEST(Utf16Conversion, StrictFailsWhereLenientSubstitutes) {
    const WCHAR R = 0xFFFD;
    struct Case {
        const char* name;
        std::string utf8;
        bool valid;
        WideString lenient;
    } cases[] = {
        {"ascii", "abc", true, WideString{u'a', u'b', u'c'}},
        {"two bytes", "\xc3\xa9", true, WideString{0x00E9}},
        {"four bytes", "\xf0\x9f\x98\x80", true, WideString{0xD83D, 0xDE00}},
        {"stray continuation",
         "a\x80"
         "b",
         false, WideString{u'a', R, u'b'}},
        {"cut sequence", "\xc3", false, WideString{R}},
        {"overlong", "\xc0\xaf", false, WideString{R, R}},
        {"encoded surrogate", "\xed\xa0\x80", false, WideString{R, R, R}},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", false, WideString{R, R, R, R}},
        {"five-byte lead", "\xf8", false, WideString{R}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WideString strict;
        EXPECT_EQ(ConvertUtf8ToUtf16(c.utf8.c_str(), 1, &strict), c.valid ? 1 : 0);
        EXPECT_EQ(Utf8ToUtf16(c.utf8), c.lenient);
        if (c.valid) {
            std::string back;
            EXPECT_EQ(ConvertUtf16ToUtf8(strict.c_str(), 1, &back), 1);
            EXPECT_EQ(back, c.utf8);
        }
    }
    const WCHAR unpairedHigh[] = {u'a', 0xD83D, u'b', 0};
    const WCHAR unpairedLow[] = {0xDE00, 0};
    std::string narrow;
    EXPECT_EQ(ConvertUtf16ToUtf8(unpairedHigh, 1, &narrow), 0);
    EXPECT_EQ(ConvertUtf16ToUtf8(unpairedLow, 1, &narrow), 0);
    EXPECT_EQ(Utf16ToUtf8(unpairedHigh),
              "a\xef\xbf\xbd"
              "b");
    EXPECT_EQ(Utf16ToUtf8(nullptr), "");
}

}  // namespace
