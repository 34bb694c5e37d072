// Child processes for the platform layer's tests, on Linux and on Windows alike: the test
// program starts itself again to run one named action, and collects what the child wrote to
// the debugger output. On Linux that output is the file that QUORVANE_DEBUG_OUTPUT names; on
// Windows the parent attaches as the child's debugger and receives each OutputDebugStringA.
#pragma once

#include <string>
#include <vector>

namespace quorvane_test {

using ChildAction = int (*)();

// Registers an action under a name; returns true, for use in a static initialiser.
bool RegisterChildAction(const char* szName, ChildAction fnAction);

// Runs the action named by a "--platform-child=NAME" argument and returns its exit code;
// returns -1 when there is no such argument (the program then runs its tests).
int RunChildActionFromArguments(int argc, char** argv);

struct ChildResult {
    bool bFinished = false;  // ended by itself within the time-out
    int nExitCode = -1;
    int nPid = 0;            // the child's process id as the parent saw it
    std::vector<std::string> vecDebugOutput;  // on Linux split after each line feed
};

// Starts this program with "--platform-child=NAME", waits up to nTimeoutMs for it (ending it
// by its handle or PID after that) and collects its debugger output.
ChildResult RunChild(const std::string& strAction, int nTimeoutMs = 20000);

// The absolute path of the running program, and the directory part of a path (both
// separators count).
std::string OwnExecutablePath();
std::string DirectoryOf(const std::string& strPath);

// The separator that the system's own paths use.
#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

}  // namespace quorvane_test

// Defines a child action: QV_CHILD_ACTION(WritesTwoLines) { ...; return 0; }
#define QV_CHILD_ACTION(name)                                                                   \
    static int ChildAction_##name();                                                            \
    static const bool bChildActionRegistered_##name =                                           \
        quorvane_test::RegisterChildAction(#name, &ChildAction_##name);                         \
    static int ChildAction_##name()
