// The calling thread's identifier, and whether a thread of this process still runs: the
// receiving thread of the MQTT library is known to us only by the callbacks it makes, so the
// channel notes its identifier and asks later whether it has ended. On Linux the identifier is
// the kernel's thread id (gettid) and a thread runs while /proc/self/task/<id> exists; on
// Windows it is GetCurrentThreadId, and a thread runs while OpenThread gives a handle of a
// thread of this process that is not yet signalled.
#pragma once

// Wide enough for both systems' identifiers (a Linux pid_t, a Windows DWORD).
using ThreadId = unsigned long;

// The same for the whole life of the calling thread, and unique among the threads of the
// process that run at the same time; the system may give it again once the thread has ended.
// Safe on any thread.
ThreadId CurrentThreadId();

// True while the thread with this identifier runs in this process; false once it has ended
// (on Linux a moment after it ended: the kernel reaps it after the thread's last words), and
// for an identifier no thread of this process has, including one of another process's
// threads. Safe on any thread.
bool ThreadRuns(ThreadId nThreadId);
