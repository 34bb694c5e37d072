#include "thread_id.h"

#include <sys/types.h>
#include <unistd.h>

#include <string>

ThreadId CurrentThreadId() {
    // Asked every time, not kept per thread: a child made by fork() runs on a thread of its
    // own whose identifier the parent's thread-local copy would not be.
    return static_cast<ThreadId>(::gettid());
}

bool ThreadRuns(ThreadId nThreadId) {
    // /proc/self/task lists only this process's threads, so another process's thread with
    // this number does not count.
    return ::access(("/proc/self/task/" + std::to_string(nThreadId)).c_str(), F_OK) == 0;
}
