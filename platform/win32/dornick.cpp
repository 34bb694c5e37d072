#include "dornick.h"

#include "dornick_windows.h"

#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dornick_text.h"

namespace {

constexpr const char* kFirstDisk = "\\\\.\\PhysicalDrive0";

// The serial number the first physical disk reports through the storage property query
// (no administrator rights needed). Empty when the disk cannot be opened or has none.
std::string PhysicalDiskSerial() {
    const HANDLE hDisk = CreateFileA(kFirstDisk, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
    if (hDisk == INVALID_HANDLE_VALUE) return std::string();
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    STORAGE_DESCRIPTOR_HEADER header{};
    DWORD nReturned = 0;
    std::string strSerial;
    if (DeviceIoControl(hDisk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), &header, sizeof(header),
                        &nReturned, nullptr) &&
        header.Size >= sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
        std::vector<char> descriptor(header.Size, '\0');
        if (DeviceIoControl(hDisk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), descriptor.data(),
                            static_cast<DWORD>(descriptor.size()), &nReturned, nullptr) &&
            nReturned >= sizeof(STORAGE_DEVICE_DESCRIPTOR)) {
            strSerial = SerialFromDeviceDescriptor(descriptor.data(), nReturned);
        }
    }
    CloseHandle(hDisk);
    return strSerial;
}

// The root of the volume that holds the Windows directory, "C:\" as a rule.
std::string SystemVolumeRoot() {
    char szWindows[MAX_PATH + 1];
    std::memset(szWindows, 0, sizeof(szWindows));
    const UINT nLen = GetSystemWindowsDirectoryA(szWindows, MAX_PATH);
    if (nLen >= 2 && nLen <= MAX_PATH && szWindows[1] == ':') return std::string(szWindows, 2) + "\\";
    return "C:\\";
}

// The system volume's serial number in the form "ABCD-1234", as Windows shows it; empty when
// the volume has none (0) or cannot be read.
std::string SystemVolumeSerial(const std::string& strRoot) {
    DWORD nSerial = 0;
    if (!GetVolumeInformationA(strRoot.c_str(), nullptr, 0, &nSerial, nullptr, nullptr, nullptr, 0) || nSerial == 0)
        return std::string();
    char szSerial[16];
    std::snprintf(szSerial, sizeof(szSerial), "%04lX-%04lX", static_cast<unsigned long>(nSerial >> 16),
                  static_cast<unsigned long>(nSerial & 0xffff));
    return szSerial;
}

std::string Lowered(const std::string& strText) {
    std::string strLower = strText;
    std::transform(strLower.begin(), strLower.end(), strLower.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return strLower;
}

std::string NarrowDescription(const wchar_t* szDescription) {
    std::string strText;
    for (const wchar_t* p = szDescription; p != nullptr && *p != L'\0'; ++p) {
        strText += (*p < 0x80) ? static_cast<char>(*p) : '?';
    }
    return strText;
}

// Adapters that Windows marks as Ethernet or Wi-Fi but that belong to a hypervisor, a VPN
// or a tunnel driver, told apart by their description.
bool IsVirtualDescription(const std::string& strDescription) {
    static const char* const kVirtualWords[] = {"virtual", "vmware", "hyper-v", "vpn", "tap-", "tunnel",
                                                "pseudo", "loopback", "miniport", "container"};
    const std::string strLower = Lowered(strDescription);
    for (const char* szWord : kVirtualWords) {
        if (strLower.find(szWord) != std::string::npos) return true;
    }
    return false;
}

bool IsPhysicalAdapter(const IP_ADAPTER_ADDRESSES& adapter) {
    if (adapter.IfType != IF_TYPE_ETHERNET_CSMACD && adapter.IfType != IF_TYPE_IEEE80211) return false;
    if (adapter.PhysicalAddressLength != 6) return false;
    // A multicast bit in the first byte is no adapter's own address.
    if ((adapter.PhysicalAddress[0] & 0x01) != 0) return false;
    return !IsVirtualDescription(NarrowDescription(adapter.Description));
}

// Every adapter, or an empty list when the system does not give them.
std::vector<unsigned char> AdapterTable() {
    const ULONG nFlags = GAA_FLAG_SKIP_UNICAST | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                         GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_INCLUDE_ALL_INTERFACES;
    ULONG nSize = 16 * 1024;
    for (int nTry = 0; nTry < 4; ++nTry) {
        std::vector<unsigned char> table(nSize, 0);
        const ULONG nResult = GetAdaptersAddresses(AF_UNSPEC, nFlags, nullptr,
                                                   reinterpret_cast<IP_ADAPTER_ADDRESSES*>(table.data()), &nSize);
        if (nResult == ERROR_SUCCESS) return table;
        if (nResult != ERROR_BUFFER_OVERFLOW) break;
    }
    return std::vector<unsigned char>();
}

}  // namespace

std::string SerialFromDeviceDescriptor(const char* pDescriptor, size_t nLen) {
    if (nLen < sizeof(STORAGE_DEVICE_DESCRIPTOR)) return std::string();
    STORAGE_DEVICE_DESCRIPTOR device;
    std::memcpy(&device, pDescriptor, sizeof(device));
    const size_t nOffset = device.SerialNumberOffset;
    if (nOffset == 0 || nOffset >= nLen) return std::string();
    // NUL-terminated inside the descriptor; never read past what was returned.
    const char* pStart = pDescriptor + nOffset;
    return DornickCleanText(std::string(pStart, strnlen(pStart, nLen - nOffset)));
}

std::string ChosenAdapterAddress(const IP_ADAPTER_ADDRESSES* pFirst) {
    // The enumeration follows the binding order, which the user can change; the adapter's
    // name (a GUID fixed when it was installed) gives the same choice on every call.
    std::string strChosenName;
    std::string strChosenAddress;
    for (const IP_ADAPTER_ADDRESSES* p = pFirst; p != nullptr; p = p->Next) {
        if (!IsPhysicalAdapter(*p) || p->AdapterName == nullptr) continue;
        const std::string strAddress = DornickFormatMac(p->PhysicalAddress, p->PhysicalAddressLength);
        if (strAddress.empty()) continue;
        if (strChosenAddress.empty() || std::string(p->AdapterName) < strChosenName) {
            strChosenName = p->AdapterName;
            strChosenAddress = strAddress;
        }
    }
    return strChosenAddress;
}

int Dornick_GetDiskSerial(char* szSerial, char* szSecond) {
    if (szSerial != nullptr) szSerial[0] = '\0';
    if (szSecond != nullptr) szSecond[0] = '\0';
    if (szSerial == nullptr) return -1;

    std::string strSource = kFirstDisk;
    std::string strSerial = PhysicalDiskSerial();
    if (strSerial.empty()) {
        strSource = SystemVolumeRoot();
        strSerial = SystemVolumeSerial(strSource);
    }
    if (strSerial.empty()) return -1;
    DornickCopyToBuffer(szSerial, strSerial);
    if (szSecond != nullptr) DornickCopyToBuffer(szSecond, strSource);
    return 0;
}

int Dornick_GetMacAddress(char* szMac) {
    if (szMac == nullptr) return -1;
    szMac[0] = '\0';

    const std::vector<unsigned char> table = AdapterTable();
    if (table.empty()) return -1;
    const std::string strChosenAddress =
        ChosenAdapterAddress(reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(table.data()));
    if (strChosenAddress.empty()) return -1;
    DornickCopyToBuffer(szMac, strChosenAddress);
    return 0;
}
