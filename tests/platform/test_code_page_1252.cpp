// Code page 1252 on both backends (iconv's CP1252 on Linux, MultiByteToWideChar and
// WideCharToMultiByte on Windows): from UTF-8 its own characters convert and every other
// character becomes "?", also those that Windows would otherwise map to a look-alike; back to
// UTF-8 its characters come out as they are.
#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "code_page.h"

namespace {

struct ConversionCase {
    const char* szName;
    std::string strInput;
    std::string strExpected;
};

const ConversionCase kTo1252[] = {
    {"ASCII", "{\"status\":200,\"data\":\"x\"}", "{\"status\":200,\"data\":\"x\"}"},
    {"e acute", "caf\xc3\xa9", "caf\xe9"},
    {"euro sign", "5 \xe2\x82\xac", "5 \x80"},
    {"curly quotes", "\xe2\x80\x9cok\xe2\x80\x9d", "\x93ok\x94"},
    {"y diaeresis", "\xc3\xbf", "\xff"},
    {"CJK", "a\xe4\xb8\xad" "b", "a?b"},
    {"Cyrillic", "\xd0\x96", "?"},
    {"emoji", "x\xf0\x9f\x98\x80y", "x?y"},
    // Look-alikes: no "best fit" into ASCII.
    {"a macron", "\xc4\x81", "?"},
    {"fullwidth quotation mark", "{\"k\":\"\xef\xbc\x82}\"}", "{\"k\":\"?}\"}"},
    {"fullwidth reverse solidus", "\xef\xbc\xbc", "?"},
    {"infinity", "\xe2\x88\x9e", "?"},
    {"lone continuation byte", "a\x80z", "a?z"},
    {"invalid byte", "a\xffz", "a?z"},
    {"text ends at the NUL", std::string("\xc3\xa9\0\xc3\xa9", 5), "\xe9"},
    {"empty", "", ""},
};

// Bytes of 1252 and their UTF-8.
const ConversionCase kFrom1252[] = {
    {"ASCII", "{\"alias\":\"x y\"}", "{\"alias\":\"x y\"}"},
    {"e acute", "caf\xe9", "caf\xc3\xa9"},
    {"euro sign", "5 \x80", "5 \xe2\x82\xac"},
    {"curly quotes", "\x93ok\x94", "\xe2\x80\x9cok\xe2\x80\x9d"},
    {"y diaeresis", "\xff", "\xc3\xbf"},
    {"text ends at the NUL", std::string("\xe9\0\xe9", 3), "\xc3\xa9"},
    {"empty", "", ""},
};

}  // namespace

TEST(CodePage1252, ConvertsItsOwnCharactersAndReplacesAllOthers) {
    CCodePageConverter converter("CP1252");
    ASSERT_TRUE(converter.Usable());
    EXPECT_EQ(converter.Name(), "CP1252");
    for (const ConversionCase& c : kTo1252) {
        EXPECT_EQ(converter.Convert(c.strInput.c_str()), c.strExpected) << c.szName;
    }
    EXPECT_EQ(converter.Convert(nullptr), "");
}

TEST(CodePage1252, ItsCharactersComeBackToUtf8) {
    CCodePageConverter converter("CP1252");
    for (const ConversionCase& c : kFrom1252) {
        EXPECT_EQ(converter.ConvertToUtf8(c.strInput.c_str()), c.strExpected) << c.szName;
    }
    EXPECT_EQ(converter.ConvertToUtf8(nullptr), "");
}

#if defined(_WIN32)
TEST(CodePage1252, ProcessConversionUsesTheAnsiCodePage) {
    const std::string strAnsi = "CP" + std::to_string(GetACP());
    EXPECT_EQ(CodePageName(), strAnsi);
    if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page here is " << strAnsi;
    for (const ConversionCase& c : kTo1252) {
        EXPECT_EQ(ConvertUtf8ToCodePage(c.strInput.c_str()), c.strExpected) << c.szName;
    }
    for (const ConversionCase& c : kFrom1252) {
        EXPECT_EQ(ConvertCodePageToUtf8(c.strInput.c_str()), c.strExpected) << c.szName;
    }
}
#endif
