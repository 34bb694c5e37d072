#include "debug_output.h"

#include <windows.h>

#include <string>

bool DebugOutputActive() { return true; }

void DebugOutputWrite(const char* szText) {
    // Empty text is skipped: a debugger would receive it as an event of its own.
    if (szText != nullptr && *szText != '\0') OutputDebugStringA(szText);
}

void DebugOutputWrite(const char* pText, size_t nLen) {
    // OutputDebugStringA takes NUL-terminated text, and the byte after these may not be ours
    // to read: the line goes over in a copy.
    if (pText != nullptr && nLen > 0) DebugOutputWrite(std::string(pText, nLen).c_str());
}
