// Dornick's Windows choices from fixtures: the serial number inside a storage device
// descriptor, and the adapter whose MAC address stands for the device. (On Linux the same
// choices come from a fixture tree laid out like /sys, in test_device_identity.)
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dornick_windows.h"

namespace {

// Feeds hand-built Windows structures to the two choosing functions, so the results do not depend
// on the hardware of the machine running the tests. AdapterList turns AdapterFixture rows into
// linked records, and the head of that list goes to ChosenAdapterAddress. Descriptor lays out a
// byte buffer that goes, with its length, to SerialFromDeviceDescriptor. Both tests walk a table
// of named cases and compare the returned text with the expected one, where empty text means that
// nothing usable was found.
struct AdapterFixture {
    const char* szName;  // the adapter's GUID name
    IFTYPE nType;
    std::vector<unsigned char> address;
    const wchar_t* szDescription;
};

// A linked list of adapter records as GetAdaptersAddresses gives it.
class AdapterList {
public:
    // The vector gets its full size here and must not grow later: the Next pointers below hold
    // addresses of its elements.
    explicit AdapterList(const std::vector<AdapterFixture>& adapters) : records(adapters.size()) {
        for (size_t i = 0; i < adapters.size(); ++i) {
            IP_ADAPTER_ADDRESSES& record = records[i];
            std::memset(&record, 0, sizeof(record));
            names.emplace_back(adapters[i].szName);
            descriptions.emplace_back(adapters[i].szDescription);
            // Points at the characters inside the stored string. Growing a deque at its end leaves
            // its elements in place; a vector could move short strings, whose characters lie in
            // the object itself, and leave this pointer dangling.
            record.AdapterName = &names.back()[0];
            record.Description = &descriptions.back()[0];
            record.IfType = adapters[i].nType;
            record.PhysicalAddressLength = static_cast<ULONG>(adapters[i].address.size());
            // PhysicalAddress has room for 8 bytes, so a fixture's address may not be longer; the
            // FireWire one fills it exactly.
            std::memcpy(record.PhysicalAddress, adapters[i].address.data(), adapters[i].address.size());
            record.Next = i + 1 < adapters.size() ? &records[i + 1] : nullptr;
        }
    }
    const IP_ADAPTER_ADDRESSES* First() const { return records.empty() ? nullptr : &records[0]; }

private:
    std::vector<IP_ADAPTER_ADDRESSES> records;
    std::deque<std::string> names;          // deque: the records point into them
    std::deque<std::wstring> descriptions;
};

const std::vector<unsigned char> kMacA = {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c};
const std::vector<unsigned char> kMacB = {0xa4, 0xbb, 0x6d, 0x01, 0x02, 0x03};
// Copies its address from kMacB, which therefore has to be defined, and so initialized, above it.
const AdapterFixture kEthernetB = {"{BBBB}", IF_TYPE_ETHERNET_CSMACD, kMacB, L"Intel(R) Ethernet Connection I219-V"};
const AdapterFixture kWifiA = {"{AAAA}", IF_TYPE_IEEE80211, kMacA, L"Intel(R) Wi-Fi 6 AX201 160MHz"};

// A descriptor of nLen bytes with the given text at nOffset (copied with its NUL when it fits).
std::vector<char> Descriptor(size_t nLen, DWORD nOffset, const std::string& strText) {
    // Zero-filled, so text that ends before the buffer does is followed by a NUL even if none was
    // given.
    std::vector<char> bytes(nLen, '\0');
    STORAGE_DEVICE_DESCRIPTOR device{};
    device.Size = static_cast<DWORD>(nLen);
    device.SerialNumberOffset = nOffset;
    // Bounded by nLen because one case asks for a buffer one byte shorter than the structure.
    std::memcpy(bytes.data(), &device, std::min(sizeof(device), nLen));
    // Text beyond the buffer is dropped: with 4 bytes left after the header, "ABCDEFGH" leaves
    // "ABCD" and no NUL at all.
    for (size_t i = 0; i < strText.size() && nOffset + i < nLen; ++i) bytes[nOffset + i] = strText[i];
    return bytes;
}

}  // namespace

TEST(DornickWindowsAdapters, ChoosesThePhysicalAdapterWithTheLowestName) {
    struct ChoiceCase {
        const char* szName;
        std::vector<AdapterFixture> adapters;
        const char* szExpected;
    };
    // Three unusable addresses: a multicast one (lowest bit of the first byte set), one of zeros,
    // and one of 8 bytes where a MAC address has 6.
    const std::vector<unsigned char> kMulticast = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    const std::vector<unsigned char> kZero(6, 0);
    const std::vector<unsigned char> kFirewire = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    // Where kEthernetB is expected after skipped adapters, those have names from "{0000}" up,
    // which sort below "{BBBB}". One let through by mistake would win by name and change the
    // result.
    const ChoiceCase cases[] = {
        {"one Ethernet adapter", {kEthernetB}, "a4:bb:6d:01:02:03"},
        {"lowest name wins", {kEthernetB, kWifiA}, "00:1b:21:0a:0b:0c"},
        {"whatever the order", {kWifiA, kEthernetB}, "00:1b:21:0a:0b:0c"},
        {"loopback and tunnel skipped",
         {{"{0000}", IF_TYPE_SOFTWARE_LOOPBACK, kMacA, L"Software Loopback Interface 1"},
          {"{0001}", IF_TYPE_TUNNEL, kMacA, L"Teredo"},
          kEthernetB},
         "a4:bb:6d:01:02:03"},
        {"virtual adapters skipped",
         {{"{0000}", IF_TYPE_ETHERNET_CSMACD, kMacA, L"Hyper-V Virtual Ethernet Adapter"},
          {"{0001}", IF_TYPE_ETHERNET_CSMACD, kMacA, L"VMware Virtual Ethernet Adapter for VMnet8"},
          {"{0002}", IF_TYPE_ETHERNET_CSMACD, kMacA, L"TAP-Windows Adapter V9"},
          {"{0003}", IF_TYPE_ETHERNET_CSMACD, kMacA, L"WAN Miniport (IP)"},
          kEthernetB},
         "a4:bb:6d:01:02:03"},
        {"unusable addresses skipped",
         {{"{0000}", IF_TYPE_ETHERNET_CSMACD, kMulticast, L"Ethernet"},
          {"{0001}", IF_TYPE_ETHERNET_CSMACD, kZero, L"Ethernet"},
          {"{0002}", IF_TYPE_ETHERNET_CSMACD, kFirewire, L"Ethernet"},
          {"{0003}", IF_TYPE_ETHERNET_CSMACD, {}, L"Ethernet"},
          kEthernetB},
         "a4:bb:6d:01:02:03"},
        {"other kinds of interface skipped", {{"{0000}", IF_TYPE_PPP, kMacA, L"PPP link"}}, ""},
        {"no adapter", {}, ""},
    };
    for (const ChoiceCase& c : cases) {
        // Owns the records and strings that First() leads to, so it has to live until the call
        // below has returned.
        const AdapterList list(c.adapters);
        EXPECT_EQ(ChosenAdapterAddress(list.First()), c.szExpected) << c.szName;
    }
}

TEST(DornickWindowsSerial, SerialIsReadInsideTheDescriptorOnly) {
    const size_t nHeader = sizeof(STORAGE_DEVICE_DESCRIPTOR);
    struct SerialCase {
        const char* szName;
        std::vector<char> descriptor;
        const char* szExpected;
    };
    // The far offset lies 16 below the top of 32 bits, so a bounds check that adds to it in 32
    // bits could wrap around to a small number. The literals with unprintable bytes are split
    // because a hex escape takes in every hex digit that follows: "\x01D" would be one escape, not
    // a byte and a letter.
    const SerialCase cases[] = {
        {"trimmed", Descriptor(nHeader + 32, nHeader, std::string("  S3Z9NB0K123456  ") + '\0'), "S3Z9NB0K123456"},
        {"no serial offset", Descriptor(nHeader + 32, 0, ""), ""},
        {"offset past the end", Descriptor(nHeader + 8, nHeader + 8, ""), ""},
        {"far offset", Descriptor(nHeader + 8, 0xfffffff0, ""), ""},
        {"no NUL before the end", Descriptor(nHeader + 4, nHeader, "ABCDEFGH"), "ABCD"},
        {"unprintable bytes dropped", Descriptor(nHeader + 16, nHeader, std::string("W\x01" "D\x7f" "C\xff") + '\0'),
         "WDC"},
        {"shorter than a descriptor", Descriptor(nHeader - 1, 0, ""), ""},
    };
    for (const SerialCase& c : cases) {
        EXPECT_EQ(SerialFromDeviceDescriptor(c.descriptor.data(), c.descriptor.size()), c.szExpected) << c.szName;
    }
}
