// The current process's identifier (the stand-in for GetCurrentProcessId).
#pragma once

int CurrentProcessId();
