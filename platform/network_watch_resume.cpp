#include "network_watch_resume.h"

#include <atomic>

#include "network_watch.h"

namespace {

// Set by tests on their own thread while the watcher's thread reads it.
std::atomic<int64_t (*)()> g_fnSource{nullptr};

}  // namespace

int64_t SuspendedMillis() {
    int64_t (*const fnSource)() = g_fnSource.load();
    return fnSource != nullptr ? fnSource() : SystemSuspendedMillis();
}

void SetSuspendedMillisSource(int64_t (*fnSource)()) { g_fnSource.store(fnSource); }

CResumeCheck::CResumeCheck() : nLastMs(SuspendedMillis()) {}

bool CResumeCheck::Resumed() {
    const int64_t nNowMs = SuspendedMillis();
    const bool bJumped = nNowMs - nLastMs >= kResumeJumpMs;
    // Also taken when the clock went back (a test restoring the system's): the next jump is
    // measured from here.
    nLastMs = nNowMs;
    return bJumped;
}
