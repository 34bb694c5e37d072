/*
 * Finds a disk serial number and a MAC address by reading small files below one root directory.
 * Both lookups take the same path: list a directory in sorted order, pass over entries that do not
 * qualify, clean the file's contents and copy the first usable text to the caller's buffer. Files
 * and directories that cannot be read count as empty, so a lookup moves on to the next candidate
 * or ends with -1.
 */
#include "dornick.h"

#include "dornick_text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxReadBytes = 512;

std::string& SysRoot() {
    static std::string strSysRoot = "/sys";
    return strSysRoot;
}

// Families of block devices that are not disks of their own, even where they have a
// "device" link.
const char* const kSkippedDiskPrefixes[] = {"loop", "ram", "zram", "dm-", "md", "nbd", "drbd",
                                            "rbd", "sr", "fd", "zd", "mtdblock"};

std::string ReadSmallFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    std::string strData(kMaxReadBytes, '\0');
    in.read(&strData[0], static_cast<std::streamsize>(strData.size()));
    // A file shorter than the buffer sets the stream's fail bit, yet gcount still tells how many
    // bytes arrived, so a short read is kept.
    strData.resize(static_cast<size_t>(in.gcount()));
    return strData;
}

// The unit serial number VPD page: a 4-byte header whose bytes 2 and 3 give the length.
std::string SerialFromVpdPage80(const std::string& strPage) {
    if (strPage.size() < 4 || static_cast<unsigned char>(strPage[1]) != 0x80) return std::string();
    const size_t nLen = (static_cast<size_t>(static_cast<unsigned char>(strPage[2])) << 8) |
                        static_cast<unsigned char>(strPage[3]);
    // A header of 00 80 00 08 announces 8 bytes of serial, taken from offset 4; a length beyond
    // what was read is cut to what is there.
    return strPage.substr(4, std::min(nLen, strPage.size() - 4));
}

bool Exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::vector<std::string> SortedEntries(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms keep a missing or unreadable directory from throwing; the list then
    // holds just the names gathered so far, possibly none.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

bool IsSkippedDisk(const std::string& strName) {
    for (const char* szPrefix : kSkippedDiskPrefixes) {
        // A prefix match, so "md" covers "md0" and "md127" alike.
        if (strName.compare(0, std::strlen(szPrefix), szPrefix) == 0) return true;
    }
    return false;
}

std::string DiskSerial(const fs::path& disk) {
    // Each source is cleaned before the test for empty, so a file holding only blanks or a newline
    // falls through to the next one.
    std::string strSerial = DornickCleanText(ReadSmallFile(disk / "device" / "serial"));
    if (strSerial.empty()) strSerial = DornickCleanText(ReadSmallFile(disk / "serial"));
    if (strSerial.empty()) strSerial = DornickCleanText(SerialFromVpdPage80(ReadSmallFile(disk / "device" / "vpd_pg80")));
    if (strSerial.empty()) strSerial = DornickCleanText(ReadSmallFile(disk / "device" / "wwid"));
    return strSerial;
}

bool IsAllZeroAddress(const std::string& strAddress) {
    return std::all_of(strAddress.begin(), strAddress.end(), [](char c) { return c == '0' || c == ':'; });
}

}  // namespace

int Dornick_GetDiskSerial(char* szSerial, char* szSecond) {
    // Both outputs are emptied before the null check, so szSecond is cleared even when a null
    // szSerial makes the call fail.
    if (szSerial != nullptr) szSerial[0] = '\0';
    if (szSecond != nullptr) szSecond[0] = '\0';
    if (szSerial == nullptr) return -1;

    const fs::path blockDir = fs::path(SysRoot()) / "block";
    for (const std::string& strName : SortedEntries(blockDir)) {
        const fs::path disk = blockDir / strName;
        if (IsSkippedDisk(strName) || !Exists(disk / "device")) continue;
        if (DornickCleanText(ReadSmallFile(disk / "removable")) == "1") continue;
        const std::string strSerial = DiskSerial(disk);
        if (strSerial.empty()) continue;
        DornickCopyToBuffer(szSerial, strSerial);
        if (szSecond != nullptr) DornickCopyToBuffer(szSecond, strName);
        return 0;
    }
    return -1;
}

int Dornick_GetMacAddress(char* szMac) {
    if (szMac == nullptr) return -1;
    szMac[0] = '\0';

    const fs::path netDir = fs::path(SysRoot()) / "class" / "net";
    for (const std::string& strName : SortedEntries(netDir)) {
        const fs::path iface = netDir / strName;
        if (strName == "lo" || !Exists(iface / "device")) continue;
        std::string strAddress = DornickCleanText(ReadSmallFile(iface / "address"));
        if (strAddress.empty() || IsAllZeroAddress(strAddress)) continue;
        std::transform(strAddress.begin(), strAddress.end(), strAddress.begin(),
                       [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        DornickCopyToBuffer(szMac, strAddress);
        return 0;
    }
    return -1;
}

void Dornick_SetRootForTesting(const std::string& strRoot) { SysRoot() = strRoot.empty() ? "/sys" : strRoot; }
