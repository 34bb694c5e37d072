// Opening and closing the Ravetta log around the library's initialisation.
#pragma once

// Starts Ravetta from "log4cxx.properties"; writes its lines under "Quorvane_init_ex".
void OpenDiagnosticLog();

// Shuts Ravetta down; writes no line.
void CloseDiagnosticLog();
