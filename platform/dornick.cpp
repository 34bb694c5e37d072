// Placeholder until the /sys reader lands.
#include "dornick.h"

int Dornick_GetDiskSerial(char*, char*) { return -1; }
int Dornick_GetMacAddress(char*) { return -1; }
void Dornick_SetRootForTesting(const std::string&) {}
