// The resume check that both backends of the network watcher share: the clock it reads (the
// system's, or one a test sets) and the rule that turns two readings into a resume.
#pragma once

#include <cstdint>

// The backend's own reading of the time spent suspended, in milliseconds.
int64_t SystemSuspendedMillis();

// Keeps the last reading of SuspendedMillis(). Used by the watcher's thread alone.
class CResumeCheck {
public:
    CResumeCheck();
    // Reads SuspendedMillis() again: true when it grew by kResumeJumpMs or more since the
    // last reading, so one jump is one resume however often the thread wakes after it.
    bool Resumed();

private:
    int64_t nLastMs;
};
