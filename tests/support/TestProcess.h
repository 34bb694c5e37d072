// Bounded waits, this process's own descriptors and threads, and the child processes the
// tests start: spawned with their output in a file, ended by their PID and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace quorvane_test {

// Calls fnDone every interval until it returns true (true) or the time-out has passed (false).
// fnDone is called at least once.
bool WaitUntil(const std::function<bool()>& fnDone, std::chrono::milliseconds timeout,
               std::chrono::milliseconds interval = std::chrono::milliseconds(20));

// Milliseconds of the steady clock since tFrom.
inline long MsSince(std::chrono::steady_clock::time_point tFrom) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tFrom).count());
}

// The descriptors this process has open (/proc/self/fd) and the threads it runs
// (/proc/self/task); the count of descriptors includes none opened to count them.
size_t OpenDescriptorCount();
size_t ThreadCount();

// Starts vecArgs[0] (a path) with the arguments, standard input from /dev/null, standard output
// and error appended to strOutput; throws std::runtime_error when it cannot start.
pid_t Spawn(const std::vector<std::string>& vecArgs, const std::string& strOutput);

// Waits up to the time-out for the child to end; true once it has been reaped, its wait
// status in *pnStatus. A child that is no longer ours to reap counts as ended, with the
// status -1 (not a normal exit).
bool WaitForExit(pid_t nPid, std::chrono::milliseconds timeout, int* pnStatus);

// SIGTERM, a bounded wait, then SIGKILL and another; returns the wait status.
int EndProcess(pid_t nPid);

}  // namespace quorvane_test
