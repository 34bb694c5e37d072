// The parts of Dornick's Windows backend that its tests reach: reading the serial number out
// of a storage device descriptor, and choosing the adapter whose MAC address is the device's.
#pragma once

// winsock2.h before windows.h, as iphlpapi.h needs it.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstddef>
#include <string>

// The serial number in the STORAGE_DEVICE_DESCRIPTOR of nLen bytes at pDescriptor, cleaned
// to printable ASCII; empty when it has none or its offset lies outside those bytes.
std::string SerialFromDeviceDescriptor(const char* pDescriptor, size_t nLen);

// The MAC address ("aa:bb:cc:dd:ee:ff") of the Ethernet or Wi-Fi adapter with the lowest
// adapter name in the list, skipping loopback, tunnel and virtual adapters and multicast or
// all-zero addresses; empty when there is none.
std::string ChosenAdapterAddress(const IP_ADAPTER_ADDRESSES* pFirst);
