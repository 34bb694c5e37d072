// Dornick: the machine's disk serial number and MAC address, read from the kernel's device
// tree under /sys. The choice is deterministic (first non-removable disk with a serial by
// name, first physical network interface by name), so the same machine always gives the
// same texts. Empty text where nothing is found.
#pragma once

#include <string>

// Writes the disk serial number as NUL-terminated text (at most 63 characters) into
// szSerial (64 bytes); szSecond (64 bytes) receives the disk's name. Returns 0, or -1 when
// no serial was found (the buffers are then left empty).
int Dornick_GetDiskSerial(char* szSerial, char* szSecond);

// Writes the MAC address as NUL-terminated text "aa:bb:cc:dd:ee:ff" (at most 63 characters)
// into szMac (64 bytes). Returns 0, or -1 when none was found.
int Dornick_GetMacAddress(char* szMac);

// For Dornick's own tests only: reads from strRoot (a fixture tree laid out like /sys)
// instead of /sys. An empty text restores /sys.
void Dornick_SetRootForTesting(const std::string& strRoot);
