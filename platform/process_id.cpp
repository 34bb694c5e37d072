#include "process_id.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>

namespace {

// 0 until first asked. Relaxed order is enough: every thread that reads a non-zero value
// reads the one right value for this process.
std::atomic<int> nCachedPid{0};

void RetakeAfterFork() { nCachedPid.store(static_cast<int>(::getpid()), std::memory_order_relaxed); }

// Registered when the library is loaded, before any thread of ours can fork.
const bool bForkHandlerRegistered = [] { return ::pthread_atfork(nullptr, nullptr, &RetakeAfterFork) == 0; }();

}  // namespace

int CurrentProcessId() {
    // Without the fork handler a child could show its parent's identifier: ask every time.
    if (!bForkHandlerRegistered) return static_cast<int>(::getpid());
    int nPid = nCachedPid.load(std::memory_order_relaxed);
    if (nPid == 0) {
        nPid = static_cast<int>(::getpid());
        nCachedPid.store(nPid, std::memory_order_relaxed);
    }
    return nPid;
}
