// Debugger output: where every diagnostic line goes besides the log (the stand-in for
// OutputDebugStringA). QUORVANE_DEBUG_OUTPUT names a file to append to, "-" means standard
// error, unset or empty discards the lines. The setting is read once; a file that does not
// exist yet is created readable and writable by its owner only (mode 0600).
#pragma once

#include <cstddef>

// True when lines go somewhere (a file or standard error), false when they are discarded.
bool DebugOutputActive();

// Writes the NUL-terminated text with a single write, so lines of two threads never mix.
void DebugOutputWrite(const char* szText);

// The same for nLen bytes of text whose length the caller already knows.
void DebugOutputWrite(const char* pText, size_t nLen);
