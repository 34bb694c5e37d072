/*
 * Gives the Windows process identifier, a DWORD, as an int.
 */
#include "process_id.h"

#include <windows.h>

int CurrentProcessId() { return static_cast<int>(GetCurrentProcessId()); }
