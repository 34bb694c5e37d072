// Debugger output and the process id, seen from outside: a child process writes lines, and
// the test, its parent, reads them where the backend delivers them (the QUORVANE_DEBUG_OUTPUT
// file on Linux, the attached debugger on Windows).
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PlatformChild.h"
#include "debug_output.h"
#include "process_id.h"

using quorvane_test::ChildResult;
using quorvane_test::RunChild;

namespace {

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 50;
// The longest line the diagnostic log writes: 20478 characters and the line feed.
constexpr size_t kLongestLine = 20479;

std::string LongLine() {
    std::string strLine;
    for (size_t i = 0; strLine.size() < kLongestLine - 1; ++i) strLine += static_cast<char>('a' + i % 26);
    return strLine + "\n";
}

std::string PidLine(int nPid, const char* szText) { return "[" + std::to_string(nPid) + "] " + szText + "\n"; }

std::string ThreadLine(int nThread, int nLine) {
    char szLine[128];
    std::snprintf(szLine, sizeof(szLine), "thread %d line %02d ----------------------------------------\n", nThread,
                  nLine);
    return szLine;
}

}  // namespace

QV_CHILD_ACTION(WritesLines) {
    const int nPid = CurrentProcessId();
    int nPidOnThread = 0;
    std::thread([&nPidOnThread] { nPidOnThread = CurrentProcessId(); }).join();
    DebugOutputWrite(PidLine(nPid, "first line").c_str());
    // Neither null nor empty text reaches the output.
    DebugOutputWrite(nullptr);
    DebugOutputWrite("");
    DebugOutputWrite(PidLine(nPidOnThread, "from another thread").c_str());
    DebugOutputWrite("bytes as given: caf\xe9 \t<tab>\n");
    // With its length: exactly those bytes, not what follows them.
    const char szSized[] = {'s', 'i', 'z', 'e', 'd', '\n', 'X', 'Y'};
    DebugOutputWrite(szSized, 6);
    DebugOutputWrite(szSized, 0);
    DebugOutputWrite(LongLine().c_str());
    // The output is taken, so a writer must not skip preparing its lines.
    return DebugOutputActive() ? 0 : 3;
}

TEST(DebugOutput, LinesReachTheDebuggerAsWrittenAndInOrder) {
    const ChildResult child = RunChild("WritesLines");
    ASSERT_TRUE(child.bFinished);
    EXPECT_EQ(child.nExitCode, 0);
    ASSERT_GT(child.nPid, 0);
    // The process id the child reports is the one its parent started, on every thread.
    const std::vector<std::string> vecExpected = {
        PidLine(child.nPid, "first line"),
        PidLine(child.nPid, "from another thread"),
        "bytes as given: caf\xe9 \t<tab>\n",
        "sized\n",
        LongLine(),
    };
    ASSERT_EQ(child.vecDebugOutput.size(), vecExpected.size());
    for (size_t i = 0; i < vecExpected.size(); ++i) {
        EXPECT_EQ(child.vecDebugOutput[i].size(), vecExpected[i].size()) << "line " << i;
        EXPECT_TRUE(child.vecDebugOutput[i] == vecExpected[i])
            << "line " << i << ": " << child.vecDebugOutput[i].substr(0, 80);
    }
}

QV_CHILD_ACTION(WritesFromSeveralThreads) {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLinesPerThread; ++i) DebugOutputWrite(ThreadLine(t, i).c_str());
        });
    }
    for (std::thread& thread : threads) thread.join();
    return 0;
}

TEST(DebugOutput, LinesOfSeveralThreadsArriveWhole) {
    const ChildResult child = RunChild("WritesFromSeveralThreads");
    ASSERT_TRUE(child.bFinished);
    EXPECT_EQ(child.nExitCode, 0);
    std::set<std::string> expected;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLinesPerThread; ++i) expected.insert(ThreadLine(t, i));
    }
    EXPECT_EQ(child.vecDebugOutput.size(), expected.size());
    EXPECT_EQ(std::set<std::string>(child.vecDebugOutput.begin(), child.vecDebugOutput.end()), expected);
}
