// Conversion between UTF-8 and the code page, both ways: the QUORVANE_CODE_PAGE setting,
// ill-formed input, characters the code page lacks, bytes it cannot convert, and the NUL that
// ends the text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "Utf8ToAnsi.h"
#include "code_page.h"

using quorvane_test::LogCapture;

namespace {

// Checks text conversion at two levels: the library's process-wide functions, which take their
// code page from the environment, and CCodePageConverter objects built for a named code page. Rows
// of input and expected bytes go through ExpectCases, which keeps one converter for all its rows,
// or ExpectTargetCases, which builds one per row and can run either direction. The process-wide
// functions read the setting once, at the first conversion, so a test sets or clears the variable
// before its first call, and tests that want different settings cannot share a process. Tests on
// converter objects do not depend on the variable.
struct ConversionCase {
    const char* szName;
    // Can hold a NUL when built with an explicit length, but the loops here pass c_str(), so a
    // conversion sees only the bytes before the first NUL.
    std::string strInput;
    std::string strExpected;
};

// Ill-formed UTF-8: each maximal ill-formed subpart becomes one "?", whatever the target.
const ConversionCase kIllFormed[] = {
    {"lone continuation", "a\x80z", "a?z"},
    {"invalid lead byte", "\xff\xfe", "??"},
    {"truncated at end", "ab\xe2\x82", "ab?"},
    {"truncated before ASCII", "\xe2\x82x", "?x"},
    {"bad second byte", "\xc3\x28", "?("},
    {"overlong slash", "\xc0\xaf", "??"},
    {"overlong three bytes", "\xe0\x80\xaf", "???"},
    {"surrogate", "\xed\xa0\x80", "???"},
    {"above U+10FFFF", "\xf4\x90\x80\x80", "????"},
    {"truncated four bytes", "\xf0\x9f\x98", "?"},
};

// A conversion with the converter of one code page, in the direction the test names.
struct TargetCase {
    const char* szCodePage;
    ConversionCase conversion;
};

// Chooses the member function under test: kToCodePage runs Convert on UTF-8 input, kToUtf8 runs
// ConvertToUtf8 on code page bytes.
enum class Direction { kToCodePage, kToUtf8 };

void ExpectTargetCases(const std::vector<TargetCase>& vecCases, Direction direction) {
    for (const TargetCase& c : vecCases) {
        // A new converter for each row keeps shift state, as ISO-2022-JP has, from reaching the
        // next row.
        CCodePageConverter converter(c.szCodePage);
        const char* szInput = c.conversion.strInput.c_str();
        EXPECT_EQ(direction == Direction::kToUtf8 ? converter.ConvertToUtf8(szInput) : converter.Convert(szInput),
                  c.conversion.strExpected)
            << c.szCodePage << ": " << c.conversion.szName;
    }
}

// The rows share the caller's converter on purpose: an input that breaks off inside a character,
// such as "ab\xe2\x82", must leave nothing behind that alters the next row's result.
void ExpectCases(CCodePageConverter& converter, const ConversionCase* pCases, size_t nCases) {
    for (size_t i = 0; i < nCases; ++i) {
        EXPECT_EQ(converter.Convert(pCases[i].strInput.c_str()), pCases[i].strExpected) << pCases[i].szName;
    }
}

}  // namespace

TEST(CodePageDefault, Utf8LeavesWellFormedTextUnchanged) {
    LogCapture::Instance();
    unsetenv("QUORVANE_CODE_PAGE");
    EXPECT_EQ(CodePageName(), "UTF-8");
    // Holds characters of two, three and four UTF-8 bytes, so each multi-byte length is seen to
    // pass through whole.
    const std::string strText = "{\"alias\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9d\x84\x9e \xe4\xb8\xad\"}";
    EXPECT_EQ(Utf8ToAnsiString(strText.c_str()), strText);
    EXPECT_EQ(Utf8ToAnsiString(""), "");
    EXPECT_EQ(Utf8ToAnsiString(nullptr), "");
    EXPECT_TRUE(LogCapture::Instance().Lines().empty());
}

TEST(CodePageDefault, Utf8ReplacesIllFormedSequences) {
    unsetenv("QUORVANE_CODE_PAGE");
    for (const ConversionCase& c : kIllFormed) {
        EXPECT_EQ(Utf8ToAnsiString(c.strInput.c_str()), c.strExpected) << c.szName;
    }
}

TEST(CodePageDefault, TextEndsAtFirstNul) {
    unsetenv("QUORVANE_CODE_PAGE");
    const char szText[] = "ab\xc3\xa9\0cd";
    EXPECT_EQ(Utf8ToAnsiString(szText), "ab\xc3\xa9");
    // The array form hands ownership to the caller, who releases it with delete[]. A null input
    // still yields an allocated empty string, so that result has to be released too.
    char* szArray = Utf8ToAnsi(szText);
    ASSERT_NE(szArray, nullptr);
    EXPECT_STREQ(szArray, "ab\xc3\xa9");
    delete[] szArray;
    char* szEmpty = Utf8ToAnsi(nullptr);
    ASSERT_NE(szEmpty, nullptr);
    EXPECT_STREQ(szEmpty, "");
    delete[] szEmpty;
}

TEST(CodePageSetting, Latin1ConvertsAndReplacesWhatItCannotRepresent) {
    LogCapture::Instance();
    setenv("QUORVANE_CODE_PAGE", "ISO-8859-1", 1);
    EXPECT_EQ(CodePageName(), "ISO-8859-1");
    // A character the target lacks costs one "?" however many bytes it had: in "mixed", the three
    // bytes of the euro sign become a single "?" between \xfc and \xff.
    const ConversionCase cases[] = {
        {"ASCII", "{\"status\":200}", "{\"status\":200}"},
        {"e acute", "caf\xc3\xa9", "caf\xe9"},
        {"euro sign", "5 \xe2\x82\xac", "5 ?"},
        {"CJK and emoji", "a\xe4\xb8\xad\xf0\x9f\x98\x80z", "a??z"},
        {"mixed", "\xc3\xbc\xe2\x82\xac\xc3\xbf", "\xfc?\xff"},
        {"ill-formed", "x\xc3\x28\xff", "x?(?"},
        {"embedded NUL", std::string("\xc3\xa9\0\xc3\xa9", 5), "\xe9"},
    };
    for (const ConversionCase& c : cases) {
        EXPECT_EQ(Utf8ToAnsiString(c.strInput.c_str()), c.strExpected) << c.szName;
    }
    // The other way, for the texts the application sends.
    EXPECT_EQ(AnsiToUtf8String("caf\xe9 \xfc"), "caf\xc3\xa9 \xc3\xbc");
    EXPECT_EQ(ConvertCodePageToUtf8("\xff"), "\xc3\xbf");
    EXPECT_EQ(AnsiToUtf8String(nullptr), "");
    // A text from a parsed answer keeps its NUL bytes, and the pieces around them convert.
    EXPECT_EQ(Utf8TextToAnsi(std::string("\xc3\xa9\0\xe2\x82\xac\0", 7)), std::string("\xe9\0?\0", 4));
    // A lone NUL must come back as a string of length one, not as an empty string.
    EXPECT_EQ(Utf8TextToAnsi(std::string("\0", 1)), std::string("\0", 1));
    EXPECT_EQ(Utf8TextToAnsi("caf\xc3\xa9"), "caf\xe9");
    EXPECT_EQ(Utf8TextToAnsi(""), "");
    EXPECT_TRUE(LogCapture::Instance().Lines().empty());
}

// The two directions differ under UTF-8: Utf8ToAnsiString puts "?" for ill-formed bytes, while
// AnsiToUtf8String hands them on as they are.
TEST(CodePageSetting, Utf8SendsTheApplicationsTextUnchanged) {
    unsetenv("QUORVANE_CODE_PAGE");
    // Not even ill-formed bytes are touched: the application's text goes out as it was given.
    for (const char* szText : {"caf\xc3\xa9", "a\xff\x80z", ""}) {
        EXPECT_EQ(AnsiToUtf8String(szText), szText);
    }
}

TEST(CodePageSetting, ReadOnceAtFirstUse) {
    setenv("QUORVANE_CODE_PAGE", "ISO-8859-1", 1);
    EXPECT_EQ(Utf8ToAnsiString("\xc3\xa9"), "\xe9");
    // Changing the variable now has no effect. If it were read again, the next call would return
    // the two bytes \xc3\xa9 instead of \xe9.
    setenv("QUORVANE_CODE_PAGE", "UTF-8", 1);
    EXPECT_EQ(Utf8ToAnsiString("\xc3\xa9"), "\xe9");
    EXPECT_EQ(CodePageName(), "ISO-8859-1");
}

TEST(CodePageSetting, UnusableNamesFallBackToUtf8WithOneErrorLine) {
    LogCapture& log = LogCapture::Instance();
    setenv("QUORVANE_CODE_PAGE", "NO-SUCH-CODE-PAGE", 1);
    EXPECT_EQ(Utf8ToAnsiString("caf\xc3\xa9\xff"), "caf\xc3\xa9?");
    EXPECT_EQ(Utf8ToAnsiString("again"), "again");
    EXPECT_EQ(CodePageName(), "UTF-8");
    // Several calls have gone through the fallback by now, yet the error may be logged only once.
    EXPECT_EQ(log.Count("ERROR", "Utf8ToAnsi", "code page NO-SUCH-CODE-PAGE is not usable, using UTF-8"), 1u)
        << log.Dump();
}

TEST(CodePageConverter, NamesOfUtf8AndOtherCodePages) {
    struct NameCase {
        const char* szSetting;
        const char* szName;  // in use
        bool bUsable;
    };
    // Spelling variants of UTF-8 are reported under one name. UTF-16, UCS-4 and EBCDIC-US are
    // refused although they are real encodings, because ASCII text does not keep its single-byte
    // values in them.
    const NameCase cases[] = {
        {"UTF-8", "UTF-8", true},       {"utf8", "UTF-8", true},    {"Utf_8", "UTF-8", true},
        {"CP1252", "CP1252", true},     {"GBK", "GBK", true},       {"UTF-16", "UTF-8", false},
        {"UCS-4", "UTF-8", false},      {"EBCDIC-US", "UTF-8", false}, {"bogus", "UTF-8", false},
    };
    for (const NameCase& c : cases) {
        CCodePageConverter converter(c.szSetting);
        EXPECT_EQ(converter.Name(), c.szName) << c.szSetting;
        EXPECT_EQ(converter.Usable(), c.bUsable) << c.szSetting;
        // Whatever the name, ASCII comes out as itself and nothing is lost or cut.
        EXPECT_EQ(converter.Convert("{\"status\":200,\"data\":\"x\"}"), "{\"status\":200,\"data\":\"x\"}")
            << c.szSetting;
    }
}

// Replacement is decided by the UTF-8 input alone. In "\xe2\x82x" the first two bytes are a valid
// start, so they give one "?" and the x survives; in "\xed\xa0\x80" the second byte is not allowed
// after \xed, so all three bytes are replaced singly.
TEST(CodePageConverter, IllFormedInputGivesTheSameReplacementsForEveryTarget) {
    for (const char* szCodePage : {"UTF-8", "ISO-8859-1", "CP1252", "GBK"}) {
        SCOPED_TRACE(szCodePage);
        CCodePageConverter converter(szCodePage);
        ExpectCases(converter, kIllFormed, sizeof(kIllFormed) / sizeof(kIllFormed[0]));
    }
}

TEST(CodePageConverter, OtherCodePagesConvertTheirOwnCharacters) {
    // ISO-2022-JP switches character sets with escape sequences, so the return to ASCII, \x1b(B,
    // has to come before the "?" as well. Without it the "?" would be read as half of a two-byte
    // character.
    ExpectTargetCases({
        {"CP1252", {"euro sign", "\xe2\x82\xac 5", "\x80 5"}},
        {"CP1252", {"CJK", "\xe4\xb8\xad", "?"}},
        {"GBK", {"CJK", "\xe4\xb8\xad\xe6\x96\x87", "\xd6\xd0\xce\xc4"}},
        {"GBK", {"emoji", "a\xf0\x9f\x98\x80", "a?"}},
        {"ISO-2022-JP", {"kana then ASCII", "\xe3\x81\x82x", "\x1b$B$\"\x1b(Bx"}},
        {"ISO-2022-JP", {"kana then lacking", "\xe3\x81\x82\xc3\xa9", "\x1b$B$\"\x1b(B?"}},
    }, Direction::kToCodePage);
}

TEST(CodePageConverter, LongTextConvertsWhole) {
    CCodePageConverter converter("ISO-8859-1");
    std::string strInput;
    std::string strExpected;
    // Each round adds 7 input bytes and 4 output bytes, 35000 and 20000 in all. As the pattern is
    // 7 bytes long, a converter working in blocks of a power of two would meet block ends inside
    // characters.
    for (int i = 0; i < 5000; ++i) {
        strInput += "\xc3\xa9-\xe2\x82\xac|";
        strExpected += "\xe9-?|";
    }
    EXPECT_EQ(converter.Convert(strInput.c_str()), strExpected);
}

TEST(CodePageConverter, ConcurrentCallersGetCorrectResults) {
    CCodePageConverter converter("ISO-8859-1");
    constexpr int kThreads = 8;
    constexpr int kRounds = 500;
    // Sized before the threads start and never resized. Each thread writes just its own element,
    // so no lock is needed, and the main thread reads them after the joins.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Odd threads convert the other way, so both directions' descriptors are contended.
        threads.emplace_back([&converter, &failures, t] {
            // The run of "a" is t + 1 long, so each thread expects a different text and a result
            // mixed up between callers shows as a mismatch.
            const std::string strInput = std::string(static_cast<size_t>(t) + 1, 'a') + "\xc3\xa9\xe2\x82\xac";
            const std::string strExpected = std::string(static_cast<size_t>(t) + 1, 'a') + "\xe9?";
            const std::string strLatin1 = std::string(static_cast<size_t>(t) + 1, 'a') + "\xe9\xfc";
            const std::string strUtf8 = std::string(static_cast<size_t>(t) + 1, 'a') + "\xc3\xa9\xc3\xbc";
            for (int i = 0; i < kRounds; ++i) {
                const bool bOk = (t % 2 == 0) ? converter.Convert(strInput.c_str()) == strExpected
                                              : converter.ConvertToUtf8(strLatin1.c_str()) == strUtf8;
                if (!bOk) ++failures[static_cast<size_t>(t)];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[static_cast<size_t>(t)], 0) << "thread " << t;
}

// The code page to UTF-8: each code page's own characters, and every byte it cannot convert
// (an undefined byte, a sequence cut short by the end of the text) as one "?".
TEST(CodePageConverter, ToUtf8ConvertsAndReplacesWhatCannotBeConverted) {
    // Only the bytes that cannot be converted are replaced: in "\x81 z" the space is no valid
    // second byte for GB18030, so \x81 becomes "?" and the space stays. With UTF-8 as the code
    // page even a stray \xff passes unchanged.
    ExpectTargetCases({
        {"UTF-8", {"unchanged, ill-formed included", "caf\xc3\xa9\xff", "caf\xc3\xa9\xff"}},
        {"ISO-8859-1", {"Latin letters", "caf\xe9 M\xfcnchen", "caf\xc3\xa9 M\xc3\xbcnchen"}},
        {"ISO-8859-1", {"text ends at NUL", std::string("\xe9\0\xe9", 3), "\xc3\xa9"}},
        {"CP1252", {"euro sign", "\x80 5", "\xe2\x82\xac 5"}},
        {"CP1252", {"undefined byte", "a\x81z", "a?z"}},
        {"CP1252", {"two undefined bytes", "\x81\x8d", "??"}},
        {"GB18030", {"CJK", "\xd6\xd0\xce\xc4", "\xe4\xb8\xad\xe6\x96\x87"}},
        {"GB18030", {"lead byte cut short", "x\xd6", "x?"}},
        {"GB18030", {"lead byte before ASCII", "\x81 z", "? z"}},
        {"GBK", {"CJK", "\xd6\xd0\xce\xc4", "\xe4\xb8\xad\xe6\x96\x87"}},
        {"ISO-2022-JP", {"kana then ASCII", "\x1b$B$\"\x1b(Bx", "\xe3\x81\x82x"}},
    }, Direction::kToUtf8);
    CCodePageConverter latin1("ISO-8859-1");
    EXPECT_EQ(latin1.ConvertToUtf8(nullptr), "");
}

// What the application sends comes back as it was: every byte of a single-byte code page, and
// a double-byte text.
TEST(CodePageConverter, RoundTripKeepsTheApplicationsText) {
    std::string strAllBytes;
    // Starts at 1 because a NUL would end the text at c_str(). The 255 bytes grow to 383 in UTF-8,
    // as the 128 values from 0x80 up take two bytes each, and must shrink back to the same 255.
    for (int c = 1; c < 256; ++c) strAllBytes += static_cast<char>(c);
    CCodePageConverter latin1("ISO-8859-1");
    EXPECT_EQ(latin1.Convert(latin1.ConvertToUtf8(strAllBytes.c_str()).c_str()), strAllBytes);
    CCodePageConverter gb18030("GB18030");
    const std::string strChinese = "\xd6\xd0\xce\xc4,tag";
    EXPECT_EQ(gb18030.Convert(gb18030.ConvertToUtf8(strChinese.c_str()).c_str()), strChinese);
}
