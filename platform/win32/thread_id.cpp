#include "thread_id.h"

#include <windows.h>

ThreadId CurrentThreadId() { return static_cast<ThreadId>(GetCurrentThreadId()); }

bool ThreadRuns(ThreadId nThreadId) {
    HANDLE hThread =
        OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(nThreadId));
    if (hThread == nullptr) return false;
    // Thread identifiers are unique across the system, not within a process: the number may
    // now be another process's thread. A thread that has ended can still be opened while
    // anyone holds a handle to it, but is signalled; waiting, unlike GetExitCodeThread, is not
    // fooled by a thread that returned STILL_ACTIVE as its exit code.
    const bool bRuns =
        GetProcessIdOfThread(hThread) == GetCurrentProcessId() && WaitForSingleObject(hThread, 0) == WAIT_TIMEOUT;
    CloseHandle(hThread);
    return bRuns;
}
