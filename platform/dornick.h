// Dornick: the machine's disk serial number and MAC address. The choice is deterministic, so
// the same machine always gives the same texts. Empty text where nothing is found.
//
// Linux reads the kernel's device tree under /sys (first disk by name that has a serial,
// first physical network interface by name).
// Disks: /sys/block/<name>, names in byte order. Skipped: virtual devices (no "device"
// link, and the loop, ram, zram, dm-, md, nbd, sr, fd families and the like) and disks whose
// "removable" is 1. The serial is the first non-empty of device/serial, serial (virtio),
// device/vpd_pg80 (SCSI unit serial page) and device/wwid, trimmed, printable ASCII only,
// cut to 63 characters.
// Network: /sys/class/net/<name>, names in byte order. Skipped: "lo", virtual interfaces
// (no "device" link: bridges, veth, tun, ...) and an empty or all-zero address. The text is
// the "address" file in lower case, cut to 63 characters.
//
// Windows asks the first physical disk (\\.\PhysicalDrive0) for its serial number; where
// that is refused, the serial of the volume that holds the Windows directory ("ABCD-1234")
// stands in. The MAC address is that of the Ethernet or Wi-Fi adapter with the lowest
// adapter name (its GUID), skipping loopback, tunnel and virtual adapters (hypervisor, VPN
// and tunnel drivers, told by their description) and multicast or all-zero addresses.
#pragma once

#include <string>

// Writes the disk serial number as NUL-terminated text (at most 63 characters) into
// szSerial (64 bytes); szSecond (64 bytes) receives the disk's name (on Windows the device
// or volume root it came from). Returns 0, or -1 when no serial was found (both buffers
// then hold the empty text).
int Dornick_GetDiskSerial(char* szSerial, char* szSecond);

// Writes the MAC address as NUL-terminated text "aa:bb:cc:dd:ee:ff" (at most 63 characters)
// into szMac (64 bytes). Returns 0, or -1 when none was found (szMac then holds the empty
// text).
int Dornick_GetMacAddress(char* szMac);

#if !defined(_WIN32)
// For Dornick's own tests only: reads from strRoot (a fixture tree laid out like /sys, with
// block/<disk>/... and class/net/<interface>/...) instead of /sys. An empty text restores
// /sys. Call it before the first read; it is not synchronised with readers.
void Dornick_SetRootForTesting(const std::string& strRoot);
#endif
