// Debugger output: where every diagnostic line goes besides the log. On Windows that is
// OutputDebugStringA. Elsewhere QUORVANE_DEBUG_OUTPUT names a file to append to, "-" means
// standard error, unset or empty discards the lines. The setting is read once; a file that
// does not exist yet is created readable and writable by its owner only (mode 0600).
#pragma once

#include <cstddef>

// True when lines go somewhere: on Windows always (the system hands them to a debugger or a
// listener, if any); elsewhere when a file or standard error is set.
bool DebugOutputActive();

// Hands the NUL-terminated text over whole (one OutputDebugStringA, or a single write), so
// lines of two threads never mix. Null or empty text writes nothing.
void DebugOutputWrite(const char* szText);

// The same for nLen bytes of text whose length the caller already knows.
void DebugOutputWrite(const char* pText, size_t nLen);
