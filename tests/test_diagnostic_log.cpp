// Opening and closing the log (Ravetta over log4cxx) from a real log4cxx.properties in the
// current directory, and what happens without one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "LogPrint.h"
#include "SdkContext.h"
#include "TestFiles.h"
#include "module_dir.h"
#include "quorvane.h"
#include "ravetta.h"

using quorvane_test::LogCapture;
using quorvane_test::LogLine;
using quorvane_test::ReadFile;

namespace {

// The presence of log4cxx.properties in the current directory decides whether Quorvane_init_ex
// opens the log, so each test adds that file itself or does without it. On the passing path every
// successful init is matched by a Quorvane_finish, so no init count carries over into the next
// test.
class DiagnosticLogTest : public quorvane_test::TempCurrentDirTest {
protected:
    DiagnosticLogTest() : TempCurrentDirTest("quorvane-diaglog") {}
};

}  // namespace

TEST_F(DiagnosticLogTest, StartWithConfigurationFilesTheSameLinesInTheAppender) {
    WriteLogConfig();
    LogCapture& log = LogCapture::Instance();
    ASSERT_EQ(Quorvane_init_ex("https://a.example", "https://b.example"), QUORVANE_OK);
    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u) << log.Dump();
    // Severities are padded to five characters, the width of "ERROR", so the parsed field keeps
    // its trailing blank.
    EXPECT_EQ(lines[0].strSeverity, "INFO ");
    EXPECT_EQ(lines[0].strFunction, "Quorvane_init_ex");
    EXPECT_EQ(lines[0].strMessage, "Ravetta_ocx_init is :OK");

    QV_LOG_ERROR("Probe", "an error line %d", 1);
    // An empty message must still produce a complete line with its prefix.
    QV_LOG_INFO("Probe", "");
    // The text mixes a valid UTF-8 pair with a lone \xe9, which is not valid UTF-8, so any
    // character conversion on the way to the appender would show up in the byte comparison below.
    QV_LOG_INFO("Probe", "bytes above 127: caf\xc3\xa9 \xe9");
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);

    // Both outputs received the same bytes, one line feed per line.
    EXPECT_EQ(ReadFile(AppenderPath()), log.Dump());
    // One line from init plus the three probes; finish adds none.
    EXPECT_EQ(log.Lines().size(), 4u);
}

TEST_F(DiagnosticLogTest, StartWithoutConfigurationWritesErrorThenInfo) {
    LogCapture& log = LogCapture::Instance();
    // A log that cannot be opened does not fail initialisation: the call returns OK and counts, so
    // it still needs its Quorvane_finish.
    EXPECT_EQ(Quorvane_init_ex("https://a.example", "https://b.example"), QUORVANE_OK);
    EXPECT_EQ(InitCount(), 1);
    const std::vector<LogLine> lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u) << log.Dump();
    EXPECT_EQ(lines[0].strSeverity, "ERROR");
    EXPECT_EQ(lines[0].strFunction, "Quorvane_init_ex");
    EXPECT_EQ(lines[0].strMessage, "Ravetta_ocx_init failed");
    EXPECT_EQ(lines[1].strSeverity, "INFO ");
    EXPECT_EQ(lines[1].strFunction, "Quorvane_init_ex");
    EXPECT_EQ(lines[1].strMessage, "Ravetta_ocx_init is :ERROR");

    // The library goes on; lines still reach the debugger output.
    QV_LOG_INFO("Probe", "still written");
    // Has() takes the severity without the padding that strSeverity keeps.
    EXPECT_TRUE(log.Has("INFO", "Probe", "still written"));
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
    EXPECT_EQ(InitCount(), 0);
}

TEST_F(DiagnosticLogTest, DirectoryNamedLikeTheConfigurationIsNoConfiguration) {
    // The name exists but cannot be read as a file, so a bare existence check would wrongly accept
    // it.
    std::filesystem::create_directory(strDir + "/log4cxx.properties");
    EXPECT_EQ(Quorvane_init_ex("https://a.example", "https://b.example"), QUORVANE_OK);
    EXPECT_TRUE(LogCapture::Instance().Has("ERROR", "Quorvane_init_ex", "Ravetta_ocx_init failed"));
    EXPECT_TRUE(LogCapture::Instance().Has("INFO", "Quorvane_init_ex", "Ravetta_ocx_init is :ERROR"));
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
}

TEST_F(DiagnosticLogTest, LinesBeforeInitDoNotStartTheLog) {
    // log4cxx configures itself from a log4cxx.properties in the current directory when it is
    // first used; a line written before initialisation must not trigger that.
    WriteLogConfig();
    QV_LOG_INFO("Probe", "before init");
    EXPECT_TRUE(LogCapture::Instance().Has("INFO", "Probe", "before init"));
    // A file appender creates its file as soon as it is configured, so even an empty file here
    // would mean that log4cxx had started.
    EXPECT_FALSE(std::filesystem::exists(AppenderPath()));

    ASSERT_EQ(Quorvane_init_ex("https://a.example", "https://b.example"), QUORVANE_OK);
    QV_LOG_INFO("Probe", "after init");
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
    const std::string strFiled = ReadFile(AppenderPath());
    // The early line must not be held back and filed once the log opens, either.
    EXPECT_EQ(strFiled.find("before init"), std::string::npos) << strFiled;
    EXPECT_NE(strFiled.find("after init"), std::string::npos) << strFiled;
}

TEST_F(DiagnosticLogTest, SampleConfigurationFilesTheLines) {
    std::filesystem::copy_file(std::string(QUORVANE_SOURCE_DIR) + "/examples/log4cxx.properties",
                               strDir + "/log4cxx.properties");
    LogCapture& log = LogCapture::Instance();
    ASSERT_EQ(Quorvane_init_ex("https://a.example", "https://b.example"), QUORVANE_OK);
    EXPECT_TRUE(log.Has("INFO", "Quorvane_init_ex", "Ravetta_ocx_init is :OK")) << log.Dump();
    QV_LOG_ERROR("Probe", "through the sample");
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
    // The sample cannot know the temporary directory, so finding the file here shows that it names
    // its output relative to the current directory.
    EXPECT_EQ(ReadFile(strDir + "/quorvane.log"), log.Dump());
}

// Four threads write without pause while the main thread opens and closes the log 30 times, so
// lines arrive before, during and after each open period.
TEST_F(DiagnosticLogTest, WritersOnOtherThreadsSurviveStartAndShutdown) {
    WriteLogConfig();
    LogCapture& log = LogCapture::Instance();
    constexpr int kWriters = 4;
    constexpr int kLinesEach = 2000;
    constexpr int kCycles = 30;
    std::atomic<int> nWritersDone{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < kWriters; ++t) {
        // t is captured by value because the loop changes it while the threads run; the counter is
        // shared by reference and outlives the joined threads.
        writers.emplace_back([&nWritersDone, t] {
            for (int i = 0; i < kLinesEach; ++i) QV_LOG_INFO("Writer", "%d:%d", t, i);
            ++nWritersDone;
        });
    }
    int nCyclesRun = 0;
    for (; nCyclesRun < kCycles; ++nCyclesRun) {
        ASSERT_EQ(Quorvane_init_ex("https://a.example", "https://b.example"), QUORVANE_OK);
        ASSERT_EQ(Quorvane_finish(), QUORVANE_OK);
    }
    for (std::thread& writer : writers) writer.join();
    ASSERT_EQ(nWritersDone.load(), kWriters);

    // Every line reached the debugger output whole; every line the appender got is whole too.
    EXPECT_EQ(log.Count("INFO", "Quorvane_init_ex", "Ravetta_ocx_init is :OK"), static_cast<size_t>(nCyclesRun));
    size_t nWriterLines = 0;
    for (const LogLine& line : log.Lines()) {
        if (line.strFunction == "Writer") ++nWriterLines;
    }
    // The debugger output does not depend on the log being open, so all 4 * 2000 = 8000 lines are
    // expected.
    EXPECT_EQ(nWriterLines, static_cast<size_t>(kWriters * kLinesEach));
    std::istringstream filed(ReadFile(AppenderPath()));
    std::string strLine;
    size_t nFiled = 0;
    while (std::getline(filed, strLine)) {
        LogLine line;
        // getline strips the line feed, which is put back because the parser is given whole lines.
        ASSERT_TRUE(quorvane_test::ParseLogLine(strLine + "\n", line)) << strLine;
        ++nFiled;
    }
    // Only a lower bound is fixed: each cycle files its own init line, giving at least 30, while
    // the number of writer lines filed depends on timing. It also requires that reopening the log
    // keeps the lines of earlier cycles.
    EXPECT_GE(nFiled, static_cast<size_t>(nCyclesRun));
}

TEST(RavettaDirect, WriteWithoutStartAndFinishTwiceAreHarmless) {
    EXPECT_EQ(Ravetta_ocx_write(3, "Quorvane", "[1] PUSH   INFO \t<F>\t<1>,not started\n"), 0);
    EXPECT_EQ(Ravetta_ocx_write(3, nullptr, nullptr), 0);
    EXPECT_EQ(Ravetta_ocx_fini(), 0);
    EXPECT_EQ(Ravetta_ocx_fini(), 0);
    // Init reports failure as a negative value, for a null path as well as for a missing file.
    EXPECT_LT(Ravetta_ocx_init(nullptr, 0), 0);
    EXPECT_LT(Ravetta_ocx_init("/nonexistent/dir/log4cxx.properties", 0), 0);
}

TEST(ModuleDirectory, IsTheAbsoluteDirectoryOfTheFileHoldingTheCode) {
    // Linked statically here, so the code lives in the test program itself.
    const std::string strExpected = std::filesystem::canonical("/proc/self/exe").parent_path().string();
    // Moving away first shows that the result does not depend on the current directory.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(ModuleDirectory(), strExpected);
}
