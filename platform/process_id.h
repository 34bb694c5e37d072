// The current process's identifier (the stand-in for GetCurrentProcessId).
#pragma once

// Taken once and kept, so that a log line costs no system call for it; a child made by
// fork() takes its own again (pthread_atfork). Safe on any thread.
int CurrentProcessId();
