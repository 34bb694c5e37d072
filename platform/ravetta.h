// Ravetta: the logging library that files diagnostic lines, here over Apache log4cxx.
// All three operations may run at the same time on different threads.
#pragma once

#include <cstddef>

// Starts the log from the configuration file szConfigName (a log4cxx properties file),
// looked for in the current directory and then in the library's own directory; a name with
// a "/" is used as it stands. Returns a negative value when no readable file is found or
// log4cxx refuses the configuration, 0 otherwise. A log already started is shut down and
// started again. nReserved is unused.
int Ravetta_ocx_init(const char* szConfigName, int nReserved);

// Hands one line to the logger named szModule. The trailing line feed is dropped, since the
// configured layout ends each entry itself ("%m%n"). Level 3 is INFO; lower numbers are more
// severe (2 WARN, 1 ERROR, 0 and below FATAL), higher ones less (4 DEBUG, 5 and up TRACE).
// Does nothing, and does not touch log4cxx, when the log is not started. Returns 0.
int Ravetta_ocx_write(int nLevel, const char* szModule, const char* szLine);

// The same for a line of nLen bytes (line feed included) whose length the caller knows.
int Ravetta_ocx_write(int nLevel, const char* szModule, const char* pLine, size_t nLen);

// True while the log is started: a line written now may reach an appender. Costs one
// atomic load, so a writer can skip preparing a line nobody takes.
bool Ravetta_IsStarted();

// Shuts log4cxx down (closing its appenders), so that a later Ravetta_ocx_init starts
// afresh. Waits for writes in progress. Returns 0.
int Ravetta_ocx_fini();
