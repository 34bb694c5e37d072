// The current process's identifier: on Windows GetCurrentProcessId (no system call); on Linux
// getpid, taken once and kept, so that a log line costs no system call for it, and taken
// again in a child made by fork() (pthread_atfork).
#pragma once

// Safe on any thread.
int CurrentProcessId();
