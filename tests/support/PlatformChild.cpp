/*
 * Starts the test program a second time to perform one named action and collects what that child
 * wrote to its debugger output. Actions enter a shared table through RegisterChildAction; RunChild
 * passes the name in a command-line argument, and RunChildActionFromArguments looks it up in the
 * child. Two RunChildProcess variants fill the same ChildResult: on Windows a debug-event loop
 * receives the strings while the child runs, elsewhere a temporary file is read once the child has
 * ended.
 */
#include "PlatformChild.h"

#include <chrono>
#include <cstring>
#include <map>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "TestFiles.h"
#include "TestProcess.h"
#endif

namespace quorvane_test {

namespace {

constexpr const char* kChildOption = "--platform-child=";

// A function-local static, because registrations run from static initialisers of other translation
// units, whose order is unspecified; a map at namespace scope might not be constructed yet.
std::map<std::string, ChildAction>& Actions() {
    static std::map<std::string, ChildAction> actions;
    return actions;
}

#if defined(_WIN32)

// Reads one debug string out of the child's memory.
std::string ReadDebugString(HANDLE hProcess, const OUTPUT_DEBUG_STRING_INFO& info) {
    // The length counts units, not bytes: a Unicode "Hi" with its terminator has length 3 and
    // takes 6 bytes, of which the loop below keeps two characters and stops at the zero.
    const size_t nUnit = info.fUnicode ? sizeof(wchar_t) : 1;
    std::vector<char> bytes(static_cast<size_t>(info.nDebugStringLength) * nUnit, '\0');
    SIZE_T nRead = 0;
    if (bytes.empty() || !ReadProcessMemory(hProcess, info.lpDebugStringData, bytes.data(), bytes.size(), &nRead))
        return std::string();
    std::string strText;
    if (info.fUnicode) {
        // Joins two bytes, low one first, into each unit; the bound drops an odd byte at the end.
        // Units outside ASCII become '?'.
        for (size_t i = 0; i + 1 < nRead; i += 2) {
            const wchar_t c = static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                                   (static_cast<unsigned char>(bytes[i + 1]) << 8));
            if (c == 0) break;
            strText += c < 0x80 ? static_cast<char>(c) : '?';
        }
    } else {
        strText.assign(bytes.data(), strnlen(bytes.data(), nRead));
    }
    return strText;
}

// A debugged child stands still at each event until ContinueDebugEvent, so this loop must keep
// serving events for the child to get anywhere. Windows delivers them only to the thread that
// created the process, so creation and loop belong in one thread. If the process cannot be
// created, the result keeps its defaults, with nPid 0.
ChildResult RunChildProcess(const std::string& strAction, int nTimeoutMs) {
    ChildResult result;
    std::string strCommand = "\"" + OwnExecutablePath() + "\" " + kChildOption + strAction;
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, &strCommand[0], nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr,
                        nullptr, &startup, &process))
        return result;
    result.nPid = static_cast<int>(process.dwProcessId);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    bool bExited = false;
    while (!bExited && std::chrono::steady_clock::now() < deadline) {
        DEBUG_EVENT event{};
        // Waits in slices of 100 ms, so that the deadline is checked again even while the child is
        // silent.
        if (!WaitForDebugEvent(&event, 100)) continue;
        DWORD nContinue = DBG_CONTINUE;
        switch (event.dwDebugEventCode) {
            case CREATE_PROCESS_DEBUG_EVENT:
                // The image file handle that comes with this event, and with each DLL below, is
                // the debugger's to close; the event's process and thread handles are closed by
                // the system.
                if (event.u.CreateProcessInfo.hFile != nullptr) CloseHandle(event.u.CreateProcessInfo.hFile);
                break;
            case LOAD_DLL_DEBUG_EVENT:
                if (event.u.LoadDll.hFile != nullptr) CloseHandle(event.u.LoadDll.hFile);
                break;
            case OUTPUT_DEBUG_STRING_EVENT:
                result.vecDebugOutput.push_back(ReadDebugString(process.hProcess, event.u.DebugString));
                break;
            case EXCEPTION_DEBUG_EVENT:
                // The loader's breakpoint is ours to pass; every other exception is the child's.
                if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT)
                    nContinue = DBG_EXCEPTION_NOT_HANDLED;
                break;
            case EXIT_PROCESS_DEBUG_EVENT:
                result.nExitCode = static_cast<int>(event.u.ExitProcess.dwExitCode);
                bExited = true;
                break;
            default:
                break;
        }
        ContinueDebugEvent(event.dwProcessId, event.dwThreadId, nContinue);
    }
    result.bFinished = bExited;
    if (!bExited) {
        TerminateProcess(process.hProcess, 1);
        DebugActiveProcessStop(process.dwProcessId);
        WaitForSingleObject(process.hProcess, 5000);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return result;
}

#else

ChildResult RunChildProcess(const std::string& strAction, int nTimeoutMs) {
    ChildResult result;
    TempDir tempDir("quorvane-child");
    const std::string strDebugOutput = tempDir.Path() + "/debug-output";
    const std::string strConsole = tempDir.Path() + "/console";
    // env execs the program in its own process, so the PID is the child's.
    const pid_t nPid = Spawn({"/usr/bin/env", "QUORVANE_DEBUG_OUTPUT=" + strDebugOutput, OwnExecutablePath(),
                              kChildOption + strAction},
                             strConsole);
    result.nPid = static_cast<int>(nPid);
    int nStatus = 0;
    result.bFinished = WaitForExit(nPid, std::chrono::milliseconds(nTimeoutMs), &nStatus);
    if (!result.bFinished) nStatus = EndProcess(nPid);
    // WEXITSTATUS means something only after a normal exit, so a child ended by a signal or after
    // the time-out keeps nExitCode at -1.
    if (result.bFinished && WIFEXITED(nStatus)) result.nExitCode = WEXITSTATUS(nStatus);
    // Must be read before tempDir goes out of scope and removes the directory. Output from a child
    // that ran into the time-out is collected too.
    const std::string strOutput = ReadFile(strDebugOutput);
    size_t nStart = 0;
    while (nStart < strOutput.size()) {
        // The line feed stays with its piece: "a\nb" gives "a\n" and "b", and a line feed at the
        // very end adds no empty piece.
        size_t nEnd = strOutput.find('\n', nStart);
        nEnd = nEnd == std::string::npos ? strOutput.size() : nEnd + 1;
        result.vecDebugOutput.push_back(strOutput.substr(nStart, nEnd - nStart));
        nStart = nEnd;
    }
    return result;
}

#endif

}  // namespace

bool RegisterChildAction(const char* szName, ChildAction fnAction) {
    Actions()[szName] = fnAction;
    return true;
}

int RunChildActionFromArguments(int argc, char** argv) {
    const size_t nOptionLen = std::strlen(kChildOption);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kChildOption, nOptionLen) != 0) continue;
        const auto it = Actions().find(argv[i] + nOptionLen);
        // An unknown name gives 127 and not -1, because -1 would send the child on to run the
        // tests.
        return it == Actions().end() ? 127 : it->second();
    }
    return -1;
}

ChildResult RunChild(const std::string& strAction, int nTimeoutMs) { return RunChildProcess(strAction, nTimeoutMs); }

std::string OwnExecutablePath() {
#if defined(_WIN32)
    char szPath[MAX_PATH + 1] = {};
    const DWORD nLen = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    return std::string(szPath, nLen);
#else
    char szPath[PATH_MAX] = {};
    // readlink writes no terminator, so the returned length delimits the text; a failure gives the
    // empty text.
    const ssize_t nLen = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
    return nLen > 0 ? std::string(szPath, static_cast<size_t>(nLen)) : std::string();
#endif
}

std::string DirectoryOf(const std::string& strPath) {
    const std::string::size_type nSeparator = strPath.find_last_of("\\/");
    return nSeparator == std::string::npos ? std::string() : strPath.substr(0, nSeparator);
}

}  // namespace quorvane_test
