// Ravetta: the logging library that files diagnostic lines, here over Apache log4cxx.
#pragma once

// Starts the log from the configuration file szConfigName, looked for in the current
// directory and then in the library's own directory. Returns a negative value when no
// readable file is found or the configuration fails, 0 otherwise. nReserved is unused.
int Ravetta_ocx_init(const char* szConfigName, int nReserved);

// Hands one line (ending with a line feed) to the logger named szModule; level 3 is INFO.
// Harmless when the log is not started.
int Ravetta_ocx_write(int nLevel, const char* szModule, const char* szLine);

// Shuts the log down.
int Ravetta_ocx_fini();
