// Placeholder until the log4cxx backend lands.
#include "ravetta.h"

int Ravetta_ocx_init(const char*, int) { return -1; }
int Ravetta_ocx_write(int, const char*, const char*) { return 0; }
int Ravetta_ocx_fini() { return 0; }
