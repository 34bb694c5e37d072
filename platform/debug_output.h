// Debugger output: where every diagnostic line goes besides the log (the stand-in for
// OutputDebugStringA). QUORVANE_DEBUG_OUTPUT names a file to append to, "-" means standard
// error, unset or empty discards the lines. The setting is read once.
#pragma once

// Writes the NUL-terminated text with a single write, so lines of two threads never mix.
void DebugOutputWrite(const char* szText);
