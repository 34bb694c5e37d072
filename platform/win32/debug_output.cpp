#include "debug_output.h"

#include <windows.h>

void DebugOutputWrite(const char* szText) {
    // Empty text is skipped: a debugger would receive it as an event of its own.
    if (szText != nullptr && *szText != '\0') OutputDebugStringA(szText);
}
