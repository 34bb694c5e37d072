#include "TestProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvane_test {

bool WaitUntil(const std::function<bool()>& fnDone, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval) {
    const auto tEnd = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (fnDone()) return true;
        // Tested after fnDone, so a zero time-out still gives one call; the wait can overrun by an
        // interval.
        if (std::chrono::steady_clock::now() >= tEnd) return false;
        std::this_thread::sleep_for(interval);
    }
}

namespace {

// The entries of a directory of /proc, without "." and "..". Read with opendir, whose own
// descriptor is among the entries of /proc/self/fd while it reads: one less is counted.
size_t EntriesIn(const char* szDir, bool bOwnDescriptorListed) {
    size_t nCount = 0;
    DIR* pDir = opendir(szDir);
    if (pDir == nullptr) return 0;
    while (const dirent* pEntry = readdir(pDir)) {
        if (pEntry->d_name[0] != '.') ++nCount;
    }
    closedir(pDir);
    return bOwnDescriptorListed && nCount > 0 ? nCount - 1 : nCount;
}

}  // namespace

size_t OpenDescriptorCount() { return EntriesIn("/proc/self/fd", true); }
size_t ThreadCount() { return EntriesIn("/proc/self/task", false); }

pid_t Spawn(const std::vector<std::string>& vecArgs, const std::string& strOutput) {
    if (vecArgs.empty()) throw std::runtime_error("Spawn: no program");
    std::vector<char*> vecArgv;
    // The pointers borrow the strings of vecArgs, which outlive the posix_spawn call.
    for (const std::string& str : vecArgs) vecArgv.push_back(const_cast<char*>(str.c_str()));
    vecArgv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, strOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Actions run in the order added: standard output must already be the file when it is copied
    // to standard error.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t nPid = -1;
    const int nErr = posix_spawn(&nPid, vecArgv[0], &actions, nullptr, vecArgv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (nErr != 0) throw std::runtime_error("cannot start " + vecArgs[0]);
    return nPid;
}

bool WaitForExit(pid_t nPid, std::chrono::milliseconds timeout, int* pnStatus) {
    return WaitUntil(
        [nPid, pnStatus] {
            // With WNOHANG a child still running gives 0, which leads to another poll.
            const pid_t nDone = ::waitpid(nPid, pnStatus, WNOHANG);
            if (nDone == nPid) return true;
            if (nDone < 0 && errno == ECHILD) {
                *pnStatus = -1;
                return true;
            }
            return false;
        },
        timeout, std::chrono::milliseconds(10));
}

int EndProcess(pid_t nPid) {
    int nStatus = 0;
    ::kill(nPid, SIGTERM);
    if (WaitForExit(nPid, std::chrono::seconds(5), &nStatus)) return nStatus;
    ::kill(nPid, SIGKILL);
    WaitForExit(nPid, std::chrono::seconds(5), &nStatus);
    return nStatus;
}

}  // namespace quorvane_test
