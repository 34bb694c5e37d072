// The diagnostic line format and LogPrint's buffer limit, read back through the debugger
// output file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LogPrint.h"
#include "TestFiles.h"
#include "TestProcess.h"
#include "ravetta.h"

using quorvane_test::LogCapture;
using quorvane_test::LogLine;

namespace {

// Builds the expected start of a line for this process. The caller passes the severity already
// padded to five characters: with process 42, Prefix("INFO ", "Fn", 7) gives "[42] PUSH   INFO
// \t<Fn>\t<7>,".
std::string Prefix(const char* szSeverity, const char* szFunction, int nLine) {
    return "[" + std::to_string(getpid()) + "] PUSH   " + szSeverity + "\t<" + szFunction + ">\t<" +
           std::to_string(nLine) + ">,";
}

}  // namespace

TEST(LogPrintFormat, BothSeveritiesGiveTheExactLine) {
    LogCapture& log = LogCapture::Instance();
    // clang-format off
    const int nInfoLine = __LINE__; QV_LOG_INFO("Quorvane_register", "clientId:%s, code:%d", "c-1", 7);
    // __LINE__ is taken on the same source line as the macro, because the macro puts its own line
    // number into the output. Splitting the statement would make the expected number wrong, hence
    // the formatter is switched off.
    const int nErrorLine = __LINE__; QV_LOG_ERROR("CRequest::SyncRequest", "failed %s", "here");
    // clang-format on
    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << log.Dump();
    // The line feed is not in the message passed to the macro; it is added on output.
    EXPECT_EQ(lines[0].strRaw, Prefix("INFO ", "Quorvane_register", nInfoLine) + "clientId:c-1, code:7\n");
    EXPECT_EQ(lines[1].strRaw, Prefix("ERROR", "CRequest::SyncRequest", nErrorLine) + "failed here\n");
    EXPECT_EQ(lines[0].nPid, getpid());
}

TEST(LogPrintFormat, SeveritiesLineUp) {
    LogCapture& log = LogCapture::Instance();
    QV_LOG_INFO("Same", "a");
    QV_LOG_ERROR("Same", "a");
    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    const size_t nInfoTab = lines[0].strRaw.find('\t');
    // Both lines come from one process, so their starts are equally long and the first tab shifts
    // only if the severities differ in width.
    EXPECT_EQ(nInfoTab, lines[1].strRaw.find('\t'));
    EXPECT_EQ(lines[0].strRaw.substr(nInfoTab - 5, 5), "INFO ");
    EXPECT_EQ(lines[1].strRaw.substr(nInfoTab - 5, 5), "ERROR");
}

TEST(LogPrintFormat, EveryLineEndsWithExactlyOneLineFeed) {
    LogCapture& log = LogCapture::Instance();
    QV_LOG_INFO("Fn", "");
    QV_LOG_ERROR("Fn", "%s", "");
    QV_LOG_INFO("Fn", "text");
    // A text of the library's own that ends in a line feed ends its line with it.
    QV_LOG_ERROR("Fn", "return code %d\n", 3);
    const std::string strAll = log.Dump();
    EXPECT_EQ(std::count(strAll.begin(), strAll.end(), '\n'), 4) << strAll;
    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 4u);
    for (const LogLine& line : lines) {
        ASSERT_GE(line.strRaw.size(), 2u);
        EXPECT_EQ(line.strRaw.back(), '\n');
        EXPECT_NE(line.strRaw[line.strRaw.size() - 2], '\n');
    }
    EXPECT_EQ(lines[0].strMessage, "");
    EXPECT_EQ(lines[0].strRaw.substr(lines[0].strRaw.size() - 2), ",\n");
    EXPECT_EQ(lines[1].strMessage, "");
    EXPECT_EQ(lines[3].strMessage, "return code 3");
}

TEST(LogPrintFormat, LongTextIsCutSoLineFeedAndNulFit) {
    // Formatted text lengths around the 20478-character limit (buffer 20480 minus LF and NUL).
    struct Case {
        size_t nTextLen;
        size_t nWrittenLen;  // line feed included
    };
    // The last: a short line right after a cut one, in the same stack buffer that is not
    // cleared between lines, shows none of the earlier line's bytes.
    const Case cases[] = {{0, 1}, {1, 2}, {20477, 20478}, {20478, 20479}, {20479, 20479}, {50000, 20479}, {3, 4}};
    LogCapture& log = LogCapture::Instance();
    for (const Case& c : cases) {
        // Without a prefix these are not lines LogCapture can split, so compare raw bytes.
        const size_t nBefore = log.Dump().size();
        const std::string strText(c.nTextLen, 'x');
        LogPrint("%s", strText.c_str());
        const std::string strWritten = log.Dump().substr(nBefore);
        EXPECT_EQ(strWritten, std::string(c.nWrittenLen - 1, 'x') + "\n") << "text length " << c.nTextLen;
    }
}

TEST(LogPrintFormat, LongMessageKeepsItsPrefix) {
    LogCapture& log = LogCapture::Instance();
    const std::string strMessage(30000, 'm');
    QV_LOG_ERROR("GetHDSign", "%s", strMessage.c_str());
    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The limit holds for the whole line, prefix included, so the message loses more than it would
    // alone. The prefix survives because the cut is made at the end.
    EXPECT_EQ(lines[0].strRaw.size(), 20479u);
    EXPECT_EQ(lines[0].strSeverity, "ERROR");
    EXPECT_EQ(lines[0].strFunction, "GetHDSign");
    EXPECT_EQ(lines[0].strRaw.back(), '\n');
}

TEST(LogPrintConcurrency, LinesOfSeveralThreadsStayWhole) {
    LogCapture& log = LogCapture::Instance();
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            // Long enough that a split write would show.
            const std::string strBody(3000, static_cast<char>('a' + t));
            for (int i = 0; i < kLinesEach; ++i) QV_LOG_INFO("Worker", "%d:%d:%s", t, i, strBody.c_str());
        });
    }
    // The output is read after the threads have ended, so no line is still on its way.
    for (std::thread& thread : threads) thread.join();

    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
    std::vector<int> seen(kThreads, 0);
    for (const LogLine& line : lines) {
        ASSERT_EQ(line.strFunction, "Worker") << line.strRaw.substr(0, 80);
        // stoi stops at the first colon: "3:17:ddd" gives thread 3.
        const int t = std::stoi(line.strMessage);
        ASSERT_GE(t, 0);
        ASSERT_LT(t, kThreads);
        // The body is one repeated letter without colons, so the last colon is the one before it.
        const std::string strBody = line.strMessage.substr(line.strMessage.rfind(':') + 1);
        // Thread 0 writes 'a' and thread 7 writes 'h', so a line mixed from two threads would
        // contain a foreign letter.
        ASSERT_EQ(strBody, std::string(3000, static_cast<char>('a' + t)));
        ++seen[static_cast<size_t>(t)];
    }
    // The total of 1600 could hide a line lost by one thread and doubled by another; the count per
    // thread does not. The order between threads is left open.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[static_cast<size_t>(t)], kLinesEach);
}

TEST(DebugOutput, DashMeansStandardError) {
    setenv("QUORVANE_DEBUG_OUTPUT", "-", 1);
    // mkstemp replaces the six X characters in place, so this has to be a writable array.
    char szPath[] = "/tmp/quorvane-stderr-XXXXXX";
    const int nFile = mkstemp(szPath);
    ASSERT_GE(nFile, 0);
    // Keeps a second descriptor for the real standard error, which dup2 is about to replace with
    // the file.
    const int nSavedStderr = dup(STDERR_FILENO);
    ASSERT_EQ(dup2(nFile, STDERR_FILENO), STDERR_FILENO);
    QV_LOG_ERROR("Fn", "to stderr");
    // Put back before the checks, so that nothing later in the process lands in the temporary
    // file.
    dup2(nSavedStderr, STDERR_FILENO);
    close(nSavedStderr);
    close(nFile);
    const std::string strText = quorvane_test::ReadFile(szPath);
    // Removed before the assertions, since a fatal one would leave the file behind.
    unlink(szPath);
    const std::string strStart = "[" + std::to_string(getpid()) + "] PUSH   ERROR\t<Fn>\t<";
    const std::string strEnd = ">,to stderr\n";
    // The source line number lies between the two expected parts and is not compared. Being
    // strictly longer than both together, the text has at least one character there.
    ASSERT_GT(strText.size(), strStart.size() + strEnd.size()) << strText;
    EXPECT_EQ(strText.substr(0, strStart.size()), strStart);
    EXPECT_EQ(strText.substr(strText.size() - strEnd.size()), strEnd);
}

// Whether LogPrint formats at all is seen through %n, which stores the count of characters
// formatted so far: it stays untouched when the line is dropped before formatting.
TEST(LogPrintFastPath, NoActiveOutputMeansNoFormatting) {
    unsetenv("QUORVANE_DEBUG_OUTPUT");
    // With the variable unset and the log not started, neither output is active, which is the case
    // under test.
    ASSERT_FALSE(Ravetta_IsStarted());
    int nFormatted = -1;
    LogPrint(QV_LOG_PREFIX_INFO "dropped%n", CurrentProcessId(), "Fn", 1, &nFormatted);
    // A formatted line would have stored a count of 0 or more, so -1 proves that %n was not
    // reached.
    EXPECT_EQ(nFormatted, -1);
}

TEST(LogPrintFastPath, EachActiveOutputAloneGetsTheFormattedLine) {
    // The debugger output discarded, the log started on a file appender: the line is still
    // formatted and filed, byte for byte.
    unsetenv("QUORVANE_DEBUG_OUTPUT");
    quorvane_test::TempDir dir("quorvane-fastpath");
    const std::string strAppender = dir.Path() + "/appender.log";
    quorvane_test::WriteLog4cxxConfig(dir.Path(), strAppender);
    ASSERT_EQ(Ravetta_ocx_init((dir.Path() + "/log4cxx.properties").c_str(), 0), 0);
    // Now the log is the one active output, the reverse of the tests that use LogCapture.
    ASSERT_TRUE(Ravetta_IsStarted());
    int nFormatted = -1;
    // clang-format off
    const int nLine = __LINE__; LogPrint(QV_LOG_PREFIX_ERROR "x%n=%d", CurrentProcessId(), "Fn", nLine, &nFormatted, 5);
    // clang-format on
    Ravetta_ocx_fini();
    EXPECT_FALSE(Ravetta_IsStarted());
    const std::string strPrefix = Prefix("ERROR", "Fn", nLine);
    // %n stands after the prefix and the single "x", hence the length plus 1. It prints nothing
    // itself, so the filed text is "x=5".
    EXPECT_EQ(nFormatted, static_cast<int>(strPrefix.size() + 1));
    EXPECT_EQ(quorvane_test::ReadFile(strAppender), strPrefix + "x=5\n");
    // Shut down again: dropped once more.
    nFormatted = -1;
    // Same call as before the start: shutting down must bring the shortcut back, not just close
    // the file.
    LogPrint(QV_LOG_PREFIX_INFO "x%n", CurrentProcessId(), "Fn", 1, &nFormatted);
    EXPECT_EQ(nFormatted, -1);
}

// Both outputs at once: each line reaches the debugger output and the appender with exactly
// the bytes the format gives, whatever the message holds.
TEST(LogPrintFastPath, ActiveOutputsGetUnchangedBytes) {
    LogCapture& log = LogCapture::Instance();
    quorvane_test::TempDir dir("quorvane-bytes");
    const std::string strAppender = dir.Path() + "/appender.log";
    quorvane_test::WriteLog4cxxConfig(dir.Path(), strAppender);
    ASSERT_EQ(Ravetta_ocx_init((dir.Path() + "/log4cxx.properties").c_str(), 0), 0);

    struct Case {
        bool bError;
        const char* szFunction;
        std::string strMessage;
    };
    const Case cases[] = {
        {false, "Quorvane_register", "register success. clientId:c2f0 ,serverURI:ssl://h:8883"},
        {true, "CMQTTClientWrapper::connect", "Failed to connect, rc = -1"},
        {false, "Fn", ""},
        {false, "Fn", "percent %d, bytes above 127: caf\xc3\xa9 \xe9\xff"},
        {true, "Fn", std::string(30000, 'z')},  // cut to the 20478 characters that fit
    };
    std::string strExpected;
    for (const Case& c : cases) {
        // clang-format off
        const int nLine = __LINE__; if (c.bError) QV_LOG_ERROR(c.szFunction, "%s", c.strMessage.c_str()); else QV_LOG_INFO(c.szFunction, "%s", c.strMessage.c_str());
        // clang-format on
        const std::string strLine = Prefix(c.bError ? "ERROR" : "INFO ", c.szFunction, nLine) + c.strMessage;
        strExpected += strLine.substr(0, kLogLineBufferSize - 2) + "\n";
    }
    Ravetta_ocx_fini();
    EXPECT_EQ(log.Dump(), strExpected);
    EXPECT_EQ(quorvane_test::ReadFile(strAppender), strExpected);
}

// Texts from outside reach a line through %s: each control byte in them is escaped, so the
// line stays one line and nothing in it reads as a line of the library's own.
TEST(LogPrintEscaping, ControlBytesOfTextArgumentsAreEscaped) {
    struct Case {
        const char* szName;
        std::string strArgument;
        std::string strShown;
    };
    const Case cases[] = {
        {"line feed", "a\nb", "a\\nb"},
        {"carriage return", "a\rb", "a\\rb"},
        {"CR LF", "a\r\nb", "a\\r\\nb"},
        {"tab", "a\tb", "a\\tb"},
        {"other control bytes", "\x01\x1b[31m\x7f\x1f", "\\x01\\x1B[31m\\x7F\\x1F"},
        {"forged line", "x\n[1] PUSH   ERROR\t<Quorvane_register>\t<1>,forged",
         "x\\n[1] PUSH   ERROR\\t<Quorvane_register>\\t<1>,forged"},
        {"bytes above 127 unchanged", "caf\xc3\xa9 \xe9\xff", "caf\xc3\xa9 \xe9\xff"},
        {"backslash unchanged", "C:\\dir\\n", "C:\\dir\\n"},
    };
    LogCapture& log = LogCapture::Instance();
    for (const Case& c : cases) {
        const size_t nMark = log.Mark();
        const size_t nBytes = log.Dump().size();
        QV_LOG_INFO("Fn", "topic [%s] end", c.strArgument.c_str());
        const std::string strWritten = log.Dump().substr(nBytes);
        EXPECT_EQ(std::count(strWritten.begin(), strWritten.end(), '\n'), 1) << c.szName << ": " << strWritten;
        const std::vector<LogLine> lines = log.LinesSince(nMark);
        ASSERT_EQ(lines.size(), 1u) << c.szName << ": " << strWritten;
        EXPECT_EQ(lines[0].strMessage, "topic [" + c.strShown + "] end") << c.szName;
        EXPECT_EQ(lines[0].strFunction, "Fn") << c.szName;
    }
}

// Every position in a text, for the bytes at the edges of what is escaped: only bytes below
// 0x20 and DEL are, wherever they stand; space, "~" and the bytes from 0x80 up never are.
TEST(LogPrintEscaping, EachByteAtEachPosition) {
    struct Byte {
        unsigned char by;
        const char* szShown;  // null: shown as itself
    };
    const Byte bytes[] = {{0x01, "\\x01"}, {0x1F, "\\x1F"}, {0x7F, "\\x7F"}, {'\n', "\\n"},
                          {0x20, nullptr},  {0x7E, nullptr},  {0x80, nullptr},   {0x9F, nullptr},
                          {0xA0, nullptr},  {0xFF, nullptr}};
    LogCapture& log = LogCapture::Instance();
    std::string strExpected;
    for (const Byte& b : bytes) {
        for (size_t nPos = 0; nPos < 19; ++nPos) {
            std::string strText(19, 'a');
            strText[nPos] = static_cast<char>(b.by);
            LogPrint("%s", strText.c_str());
            if (b.szShown != nullptr) strText.replace(nPos, 1, b.szShown);
            strExpected += strText + "\n";
        }
    }
    EXPECT_EQ(log.Dump(), strExpected);
}

// The escape applies to the argument's text as the precision and width cut and pad it; the
// format's own text and %c follow the same rule as the library writes them.
TEST(LogPrintEscaping, PrecisionWidthAndTheFormatsOwnText) {
    LogCapture& log = LogCapture::Instance();
    QV_LOG_INFO("Fn", "%.3s|%5s|%-4s|%.*s|%c%c|%3c|%-3c|%*s", "a\nbcd", "\n", "\r", 2, "\t\tzz", '\n', 'k', 'k',
                '\t', -3, "\n");
    QV_LOG_INFO("Fn", "own\ttab, code %d", 5);
    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << log.Dump();
    EXPECT_EQ(lines[0].strMessage, "a\\nb|    \\n|\\r   |\\t\\t|\\nk|  k|\\t  |\\n  ");
    EXPECT_EQ(lines[1].strMessage, "own\ttab, code 5");
}

// A line of escapes cut at the buffer's end still ends with its one line feed.
TEST(LogPrintEscaping, EscapedTextIsCutLikeAnyOther) {
    LogCapture& log = LogCapture::Instance();
    const std::string strFeeds(15000, '\n');  // 30000 characters once escaped
    LogPrint("%s", strFeeds.c_str());
    const std::string strWritten = log.Dump();
    ASSERT_EQ(strWritten.size(), static_cast<size_t>(kLogLineBufferSize - 1));
    EXPECT_EQ(std::count(strWritten.begin(), strWritten.end(), '\n'), 1);
    EXPECT_EQ(strWritten.back(), '\n');
    EXPECT_EQ(strWritten.substr(0, 6), "\\n\\n\\n");
}

// Every other conversion gives exactly what the C library's vsnprintf gives.
TEST(LogPrintEscaping, OtherConversionsFormatAsTheCLibraryDoes) {
    LogCapture& log = LogCapture::Instance();
    std::string strExpected;
    auto Expect = [&strExpected](const char* szFormat, ...) {
        char szText[256];
        va_list args;
        va_start(args, szFormat);
        std::vsnprintf(szText, sizeof(szText), szFormat, args);
        va_end(args);
        strExpected += std::string(szText) + "\n";
    };
    // clang-format off
#define QV_BOTH(...) do { LogPrint(__VA_ARGS__); Expect(__VA_ARGS__); } while (0)
    QV_BOTH("%d %i %d %d", 0, -7, 2147483647, -2147483647 - 1);
    QV_BOTH("[%5d][%-5d][%05d][%+d][% d][%*d][%-*d][%.3d]", 42, 42, 42, 42, 42, 6, 42, 6, 42, 7);
    QV_BOTH("%u %x %X %#x %o %lu %lld %llu %zu %hhd %hd", 4000000000u, 255u, 255u, 255u, 8u, 123456789UL,
            -9000000000LL, 18000000000ULL, static_cast<size_t>(77), 300, 70000);
    QV_BOTH("%.3f %e %g %10.2f %-8.1f| %Lf", 3.14159, 12345.678, 0.0001, -2.5, 1.25, 2.5L);
    QV_BOTH("%%d 100%% %s", "done");
#undef QV_BOTH
    // clang-format on
    EXPECT_EQ(log.Dump(), strExpected);
}

TEST(LogPrintProcessId, ChildOfAForkWritesItsOwnIdentifier) {
    LogCapture& log = LogCapture::Instance();
    QV_LOG_INFO("Parent", "before");  // the parent's identifier is taken and kept here
    const pid_t nChild = fork();
    ASSERT_GE(nChild, 0);
    if (nChild == 0) {
        QV_LOG_INFO("Child", "in the child");
        _exit(0);
    }
    // Well below ctest's limit: a child whose line deadlocks (a lock the fork copied held) is
    // ended and named here instead of hanging the test until ctest kills it.
    int nStatus = 0;
    if (!quorvane_test::WaitForExit(nChild, std::chrono::seconds(20), &nStatus)) {
        quorvane_test::EndProcess(nChild);
        FAIL() << "the forked child did not end within 20 s: its fork handler or its log line hangs";
    }
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0);
    QV_LOG_INFO("Parent", "after");

    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 3u) << log.Dump();
    EXPECT_EQ(lines[0].nPid, getpid());
    EXPECT_EQ(lines[1].strFunction, "Child");
    EXPECT_EQ(lines[1].nPid, nChild);
    EXPECT_EQ(lines[2].nPid, getpid());
    EXPECT_EQ(CurrentProcessId(), getpid());
}

// The debugger output holds client identifiers, tickets and the device's identity: a file the
// library creates is for its owner only, whatever the umask lets through.
TEST(DebugOutputFile, IsCreatedReadableByItsOwnerOnly) {
    const quorvane_test::TempDir dir("quorvane-debug-output");
    const std::string strPath = dir.Path() + "/debug.log";
    setenv("QUORVANE_DEBUG_OUTPUT", strPath.c_str(), 1);  // no LogCapture in this process
    // With a mask of 0 the mode in the file is exactly the one requested on creation. Under the
    // common 022, a request for 0644 would be indistinguishable from 0666.
    const mode_t nOldMask = ::umask(0);
    QV_LOG_INFO("Quorvane_register", "clientId:%s", "c-1");
    ::umask(nOldMask);
    struct stat st {};
    ASSERT_EQ(::stat(strPath.c_str(), &st), 0);
    // 07777 drops the file type and keeps the permission and special bits; 0600 is read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_NE(quorvane_test::ReadFile(strPath).find("clientId:c-1\n"), std::string::npos);
}
