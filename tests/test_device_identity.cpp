// Dornick's choice of disk and network interface from a fixture tree laid out like /sys, and
// the device signature built from them: MD5 of serial "|" MAC, computed once and cached.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "ClientInfo.h"
#include "LogCapture.h"
#include "TestFiles.h"
#include "dornick.h"

using quorvane_test::LogCapture;
namespace fs = std::filesystem;

namespace {

// A temporary tree with block/<disk>/... and class/net/<interface>/..., which Dornick reads
// in place of /sys while the fixture lives.
class SysTree {
public:
    // Both parent directories exist even if a test adds nothing, so an empty tree means no
    // devices, not a missing path. Dornick is pointed at the tree last, once it is in place.
    SysTree() : tempDir("quorvane-sys"), strRoot(tempDir.Path()) {
        fs::create_directories(strRoot + "/block");
        fs::create_directories(strRoot + "/class/net");
        Dornick_SetRootForTesting(strRoot);
    }
    // Runs before tempDir is destroyed, so Dornick no longer refers to the tree by then. The root
    // is cleared, not put back to an earlier value, so two trees must not be alive at once.
    ~SysTree() { Dornick_SetRootForTesting(""); }
    // A copy's destructor would clear the root while the original is still in use.
    SysTree(const SysTree&) = delete;
    SysTree& operator=(const SysTree&) = delete;

    // A disk with a "device" link (a directory here) unless bPhysical is false.
    SysTree& Disk(const std::string& strName, bool bPhysical = true, const std::string& strRemovable = "0\n") {
        fs::create_directories(strRoot + "/block/" + strName);
        if (bPhysical) fs::create_directories(strRoot + "/block/" + strName + "/device");
        // The removable flag is written for every disk, "0" by default. A serial is not, so a disk
        // without one is simply a Disk() with no further Write.
        Write("block/" + strName + "/removable", strRemovable);
        return *this;
    }
    // The address is stored exactly as passed, so each case decides about its newline, its letter
    // case and whether it is empty.
    SysTree& Interface(const std::string& strName, const std::string& strAddress, bool bPhysical = true) {
        fs::create_directories(strRoot + "/class/net/" + strName);
        if (bPhysical) fs::create_directories(strRoot + "/class/net/" + strName + "/device");
        Write("class/net/" + strName + "/address", strAddress);
        return *this;
    }
    // Creates missing parent directories, replaces an existing file and keeps NUL bytes, since the
    // stream is binary and the string carries its length. The temporary stream closes at the end
    // of its statement, so the content is complete before Dornick reads it. Returns the tree for
    // chaining.
    SysTree& Write(const std::string& strRelative, const std::string& strContent) {
        fs::create_directories(fs::path(strRoot + "/" + strRelative).parent_path());
        std::ofstream(strRoot + "/" + strRelative, std::ios::binary) << strContent;
        return *this;
    }
    const std::string& Root() const { return strRoot; }

private:
    quorvane_test::TempDir tempDir;
    // Must stay below tempDir, because it is initialised from tempDir's path.
    const std::string strRoot;  // tempDir's path
};

// The outcome of one Dornick_GetDiskSerial call: its return value and the texts of its two
// buffers, serial first and then disk name.
struct DiskResult {
    int nResult;
    std::string strSerial;
    std::string strName;
};

// The buffers start full of 'Z', so one that Dornick leaves untouched comes back as 64 letters and
// not as an accidental empty text. strnlen keeps the read inside the buffer even if no terminator
// was written.
DiskResult ReadDisk() {
    char szSerial[64];
    char szSecond[64];
    std::memset(szSerial, 'Z', sizeof(szSerial));
    std::memset(szSecond, 'Z', sizeof(szSecond));
    const int nResult = Dornick_GetDiskSerial(szSerial, szSecond);
    return {nResult, std::string(szSerial, strnlen(szSerial, sizeof(szSerial))),
            std::string(szSecond, strnlen(szSecond, sizeof(szSecond)))};
}

// Uses the same 'Z' filling and bounded read as ReadDisk, for the single buffer of the MAC
// address.
std::pair<int, std::string> ReadMac() {
    char szMac[64];
    std::memset(szMac, 'Z', sizeof(szMac));
    const int nResult = Dornick_GetMacAddress(szMac);
    return {nResult, std::string(szMac, strnlen(szMac, sizeof(szMac)))};
}

// The addresses of this machine's hardware interfaces, read here from the real /sys: those
// whose entry in /sys/class/net leads to a device outside /sys/devices/virtual, lower case,
// without the empty and all-zero ones.
std::set<std::string> HardwareAddresses() {
    std::set<std::string> addresses;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
        const fs::path device = fs::canonical(entry.path(), ec);
        if (ec || device.string().rfind("/sys/devices/virtual/", 0) == 0) continue;
        std::ifstream in(entry.path() / "address");
        std::string strAddress;
        std::getline(in, strAddress);
        for (char& c : strAddress) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!strAddress.empty() && strAddress != "00:00:00:00:00:00") addresses.insert(strAddress);
    }
    return addresses;
}

}  // namespace

TEST(DornickDisk, ChoosesTheFirstPhysicalFixedDiskWithASerial) {
    struct Case {
        const char* szName;
        // A plain function pointer is enough because the lambdas below capture nothing.
        void (*fnBuild)(SysTree&);
        DiskResult expected;
    };
    const Case cases[] = {
        {"first by name", [](SysTree& t) {
             // sdb is created before sda, so the expected sda shows that the name decides and not
             // the order of creation.
             t.Disk("sdb").Write("block/sdb/device/serial", "BBB\n");
             t.Disk("sda").Write("block/sda/device/serial", "AAA\n");
         }, {0, "AAA", "sda"}},
        {"virtual families skipped even with a device link", [](SysTree& t) {
             // Each of these has a device entry, a serial and a name that sorts before sdz, so
             // only the name's family can rule it out.
             for (const char* szName : {"dm-0", "loop0", "md0", "nbd0", "ram0", "sr0", "zram0"})
                 t.Disk(szName).Write(std::string("block/") + szName + "/device/serial", "VIRTUAL\n");
             t.Disk("sdz").Write("block/sdz/device/serial", "REAL\n");
         }, {0, "REAL", "sdz"}},
        {"no device link skipped", [](SysTree& t) {
             // "aaa" would win by name, and lacks only the device entry. The chosen vda has its
             // serial directly in the disk's directory, not under device, and without a newline.
             t.Disk("aaa", false).Write("block/aaa/serial", "NOLINK\n");
             t.Disk("vda").Write("block/vda/serial", "13966342122946915");
         }, {0, "13966342122946915", "vda"}},
        {"removable skipped", [](SysTree& t) {
             t.Disk("sda", true, "1\n").Write("block/sda/device/serial", "USBSTICK\n");
             t.Disk("sdb").Write("block/sdb/device/serial", "FIXED\n");
         }, {0, "FIXED", "sdb"}},
        {"disk without serial skipped", [](SysTree& t) {
             // nvme0n1 sorts first but has no serial, so the search must go on to the next disk.
             // The blanks around sda's serial are expected to be stripped.
             t.Disk("nvme0n1");
             t.Disk("sda").Write("block/sda/device/serial", "  S3Z9NB0K123456  \n");
         }, {0, "S3Z9NB0K123456", "sda"}},
        {"SCSI serial page", [](SysTree& t) {
             // The length is given because the data begins with a NUL, which would otherwise end
             // the string at once. The 14 bytes are a header of 4 and a text of 10, the number in
             // the header's last byte (0x0a); the text's two leading blanks are dropped.
             t.Disk("sda").Write("block/sda/device/vpd_pg80", std::string("\x00\x80\x00\x0a  WD-12345", 14));
         }, {0, "WD-12345", "sda"}},
        {"wwid as last resort", [](SysTree& t) {
             t.Disk("sda").Write("block/sda/device/wwid", "naa.5000c500a1b2c3d4\n");
         }, {0, "naa.5000c500a1b2c3d4", "sda"}},
        {"control characters dropped", [](SysTree& t) {
             // The literal is split because "\x01C" would be read as one hexadecimal escape. The
             // count 7 covers the tab, A, B, the control byte, C, the NUL and the newline, of
             // which only ABC remains.
             t.Disk("sda").Write("block/sda/device/serial", std::string("\tAB\x01" "C\0\n", 7));
         }, {0, "ABC", "sda"}},
        {"only virtual disks", [](SysTree& t) {
             t.Disk("loop0", false).Write("block/loop0/serial", "X");
         }, {-1, "", ""}},
    };
    // Each case gets a tree of its own, so devices of one case cannot be found by the next.
    for (const Case& c : cases) {
        SysTree tree;
        c.fnBuild(tree);
        const DiskResult result = ReadDisk();
        EXPECT_EQ(result.nResult, c.expected.nResult) << c.szName;
        EXPECT_EQ(result.strSerial, c.expected.strSerial) << c.szName;
        EXPECT_EQ(result.strName, c.expected.strName) << c.szName;
    }
}

// No SysTree is used, so the test has to clear the root itself at the end. The checks are EXPECT
// and not ASSERT, so a failed one does not skip that.
TEST(DornickDisk, MissingTreeGivesEmptyTexts) {
    Dornick_SetRootForTesting("/nonexistent/quorvane-sys");
    const DiskResult result = ReadDisk();
    EXPECT_EQ(result.nResult, -1);
    EXPECT_EQ(result.strSerial, "");
    EXPECT_EQ(result.strName, "");
    EXPECT_EQ(ReadMac(), std::make_pair(-1, std::string()));
    Dornick_SetRootForTesting("");
}

TEST(DornickMac, ChoosesTheFirstPhysicalInterfaceWithAnAddress) {
    struct Case {
        const char* szName;
        void (*fnBuild)(SysTree&);
        int nResult;
        const char* szMac;
    };
    const Case cases[] = {
        {"loopback skipped", [](SysTree& t) {
             t.Interface("lo", "00:00:00:00:00:00\n");
             t.Interface("eth0", "52:54:00:12:34:56\n");
         }, 0, "52:54:00:12:34:56"},
        {"virtual interfaces skipped", [](SysTree& t) {
             // br0 and docker0 have usable addresses and sort before wlp2s0; the missing device
             // entry is the only reason to pass them over.
             t.Interface("br0", "02:42:ac:11:00:01\n", false);
             t.Interface("docker0", "02:42:ac:11:00:02\n", false);
             t.Interface("wlp2s0", "a0:b1:c2:d3:e4:f5\n");
         }, 0, "a0:b1:c2:d3:e4:f5"},
        {"all-zero address skipped", [](SysTree& t) {
             t.Interface("eth0", "00:00:00:00:00:00\n");
             t.Interface("eth1", "52:54:00:00:00:02\n");
         }, 0, "52:54:00:00:00:02"},
        {"first by name, lower case", [](SysTree& t) {
             // enp3s0 sorts before eth0 although it is created second, and its capitals must come
             // back in lower case.
             t.Interface("eth0", "52:54:00:00:00:01\n");
             t.Interface("enp3s0", "AA:BB:CC:DD:EE:FF\n");
         }, 0, "aa:bb:cc:dd:ee:ff"},
        {"empty address skipped", [](SysTree& t) {
             t.Interface("eth0", "");
             t.Interface("eth1", "52:54:00:00:00:03");
         }, 0, "52:54:00:00:00:03"},
        {"nothing physical", [](SysTree& t) {
             t.Interface("lo", "00:00:00:00:00:00\n", false);
             t.Interface("veth1", "02:00:00:00:00:01\n", false);
         }, -1, ""},
    };
    for (const Case& c : cases) {
        SysTree tree;
        c.fnBuild(tree);
        EXPECT_EQ(ReadMac(), std::make_pair(c.nResult, std::string(c.szMac))) << c.szName;
    }
}

TEST(DornickBuffers, OverlongTextsStopAtTheBufferEnd) {
    SysTree tree;
    // Both source texts are longer than the 64-byte buffers: a name of 100 characters and a serial
    // of 300.
    tree.Disk(std::string(100, 'd')).Write("block/" + std::string(100, 'd') + "/device/serial", std::string(300, 'S'));
    tree.Interface("eth0", std::string(300, 'a'));
    // 64-byte buffers followed by guard bytes that must stay untouched.
    struct Guarded {
        // Two char arrays in a row have no padding between them, so the first byte written past
        // szText lands in szGuard.
        char szText[64];
        char szGuard[32];
    };
    Guarded serial, second, mac;
    for (Guarded* p : {&serial, &second, &mac}) std::memset(p, 'G', sizeof(Guarded));
    EXPECT_EQ(Dornick_GetDiskSerial(serial.szText, second.szText), 0);
    EXPECT_EQ(Dornick_GetMacAddress(mac.szText), 0);
    // At most 63 characters fit, because the last of the 64 bytes is the terminator. A missing
    // terminator would show too, as the text would run on into the guard's 'G's.
    EXPECT_EQ(std::string(serial.szText), std::string(63, 'S'));
    EXPECT_EQ(std::string(second.szText), std::string(63, 'd'));
    EXPECT_EQ(std::string(mac.szText), std::string(63, 'a'));
    for (Guarded* p : {&serial, &second, &mac}) EXPECT_EQ(std::string(p->szGuard, 32), std::string(32, 'G'));
}

TEST(DornickBuffers, NullBuffersAreRefused) {
    char szBuffer[64] = "unchanged";
    EXPECT_EQ(Dornick_GetDiskSerial(nullptr, szBuffer), -1);
    // The call fails for the null serial buffer, yet the valid second buffer is emptied, so no old
    // text remains in it.
    EXPECT_STREQ(szBuffer, "");
    EXPECT_EQ(Dornick_GetMacAddress(nullptr), -1);
}

TEST(DornickRealSys, GivesTheSameTextsOnEveryCall) {
    const DiskResult first = ReadDisk();
    const DiskResult second = ReadDisk();
    EXPECT_EQ(second.nResult, first.nResult);
    EXPECT_EQ(second.strSerial, first.strSerial);
    EXPECT_EQ(second.strName, first.strName);
    // A serial of a disk of this machine, or none at all.
    if (first.nResult == 0) {
        EXPECT_NE(first.strSerial, "");
        EXPECT_TRUE(fs::exists(fs::path("/sys/block") / first.strName / "device")) << "\"" << first.strName << "\"";
    } else {
        EXPECT_EQ(first.nResult, -1);
        EXPECT_EQ(first.strSerial, "");
        EXPECT_EQ(first.strName, "");
    }
    const std::pair<int, std::string> mac = ReadMac();
    EXPECT_EQ(ReadMac(), mac);
    // One of the machine's hardware addresses, or none when it has no such interface.
    const std::set<std::string> addresses = HardwareAddresses();
    if (addresses.empty()) {
        EXPECT_EQ(mac, std::make_pair(-1, std::string())) << "no hardware interface in /sys/class/net";
    } else {
        EXPECT_EQ(mac.first, 0);
        EXPECT_EQ(addresses.count(mac.second), 1u) << "\"" << mac.second << "\" is no hardware address of this machine";
    }
}

// ---- The device signature ----------------------------------------------------------------

TEST(DeviceSignature, IsMd5OfSerialBarMacAndComputedOnce) {
    LogCapture& log = LogCapture::Instance();
    unsetenv("QUORVANE_CLIENT_TOKEN");
    SysTree tree;
    tree.Disk("sda").Write("block/sda/device/serial", "S3Z9NB0K123456\n");
    tree.Interface("lo", "00:00:00:00:00:00\n", false).Interface("eth0", "52:54:00:ab:cd:ef\n");

    // printf '%s' 'S3Z9NB0K123456|52:54:00:ab:cd:ef' | md5sum
    const std::string strExpected = "72c5c5279a4746b6aacc14707e90402b";
    const ClientInfo first;
    EXPECT_EQ(first.strMac, strExpected);
    EXPECT_EQ(first.nClientType, 5);
    EXPECT_EQ(first.strVersion, "v1.3.0");
    EXPECT_EQ(first.strToken, "907215");
    EXPECT_EQ(log.Count("INFO", "GetHDSign", "serial:S3Z9*** ,mac:52:5*** ,HDSign:72c5c5***"), 1u)
        << log.Dump();

    // Cached: a changed machine is not looked at again, and no second line is written.
    tree.Write("block/sda/device/serial", "OTHER\n");
    const ClientInfo second;
    EXPECT_EQ(second.strMac, strExpected);
    EXPECT_EQ(PublicGetHDSign(), strExpected);
    EXPECT_EQ(log.Lines().size(), 1u) << log.Dump();
}

// The line beside the signature shows a few leading characters of the serial and the MAC
// address, never more than half of either: the signature is their digest, so whole values
// would undo its mask.
TEST(DeviceSignature, SerialAndMacAreMaskedInTheLine) {
    struct Case {
        const char* szSerial;
        const char* szMac;
        const char* szShown;  // the line's text before ",HDSign:"
    };
    const Case cases[] = {
        {"S3Z9NB0K123456", "52:54:00:ab:cd:ef", "serial:S3Z9*** ,mac:52:5*** "},
        {"overlayblk", "02:fc:00:00:00:01", "serial:over*** ,mac:02:f*** "},
        {"ABCDEFGH", "0a:0b", "serial:ABCD*** ,mac:0a*** "},  // five characters: two of them
        {"ABC", "x", "serial:A*** ,mac:*** "},                  // one character shows nothing
        {"", "", "serial: ,mac: "},                             // not found: nothing to hide
    };
    LogCapture& log = LogCapture::Instance();
    for (const Case& c : cases) {
        SysTree tree;
        if (*c.szSerial != '\0') tree.Disk("sda").Write("block/sda/device/serial", std::string(c.szSerial) + "\n");
        if (*c.szMac != '\0') tree.Interface("eth0", std::string(c.szMac) + "\n");
        const size_t nMark = log.Mark();
        char szSign[64];
        std::memset(szSign, 0, sizeof(szSign));
        ASSERT_EQ(GetHDSign(szSign), 0) << c.szSerial;
        const auto lines = log.LinesSince(nMark);
        ASSERT_EQ(lines.size(), 1u) << log.Dump();
        EXPECT_EQ(lines[0].strMessage, std::string(c.szShown) + ",HDSign:" + std::string(szSign, 6) + "***")
            << c.szSerial;
        if (std::strlen(c.szSerial) > 1) {
            EXPECT_EQ(lines[0].strMessage.find(c.szSerial), std::string::npos);
        }
        if (std::strlen(c.szMac) > 1) {
            EXPECT_EQ(lines[0].strMessage.find(c.szMac), std::string::npos);
        }
    }
}

// The tree has no devices, so both texts are empty. That is not an error: the digest is taken of
// the separator alone, and the result is cached and logged like any other.
TEST(DeviceSignature, EmptySerialAndMacDigestTheBarAlone) {
    LogCapture& log = LogCapture::Instance();
    SysTree tree;
    // printf '|' | md5sum
    const std::string strExpected = "b99834bc19bbad24580b3adfa04fb947";
    EXPECT_EQ(PublicGetHDSign(), strExpected);
    EXPECT_TRUE(log.Has("INFO", "GetHDSign", "serial: ,mac: ,HDSign:b99834***")) << log.Dump();
    EXPECT_EQ(ClientInfo().strMac, strExpected);
    EXPECT_EQ(log.Lines().size(), 1u) << log.Dump();
}

TEST(DeviceSignature, FailedDigestIsNotCached) {
    LogCapture& log = LogCapture::Instance();
    SysTree tree;
    tree.Disk("sda").Write("block/sda/device/serial", "S3Z9NB0K123456\n");
    tree.Interface("eth0", "52:54:00:ab:cd:ef\n");
    const std::string strDigestError = "Hdsign md5 failed. Selvane_md5_digest failed. serial:S3Z9*** ,mac:52:5***";

    // Only FIPS algorithms may be fetched now, and the default provider offers none: OpenSSL
    // itself refuses MD5.
    ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);
    EXPECT_EQ(ClientInfo().strMac, "");
    EXPECT_EQ(PublicGetHDSign(), "");
    EXPECT_EQ(log.Count("ERROR", "GetHDSign", strDigestError), 2u) << log.Dump();
    EXPECT_EQ(log.Count("ERROR", "PublicGetHDSign", "Get HDSign Failed!"), 2u);

    // GetHDSign leaves the caller's buffer as it was.
    char szSign[64];
    std::memset(szSign, 'Z', sizeof(szSign));
    EXPECT_EQ(GetHDSign(szSign), -1);
    EXPECT_EQ(std::string(szSign, sizeof(szSign)), std::string(64, 'Z'));

    ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
    const size_t nMark = log.Mark();
    EXPECT_EQ(ClientInfo().strMac, "72c5c5279a4746b6aacc14707e90402b");
    EXPECT_EQ(GetClientType(), 5);
    const auto lines = log.LinesSince(nMark);
    ASSERT_EQ(lines.size(), 1u) << log.Dump();
    EXPECT_EQ(lines[0].strFunction, "GetHDSign");
    EXPECT_EQ(lines[0].strSeverity, "INFO ");
}

TEST(DeviceSignature, ClientTypeAloneComputesTheSignatureAndTokenComesFromTheSetting) {
    LogCapture& log = LogCapture::Instance();
    setenv("QUORVANE_CLIENT_TOKEN", "token-42", 1);
    SysTree tree;
    // Called before any ClientInfo exists, so the log line checked next can come only from this
    // call.
    EXPECT_EQ(GetClientType(), 5);
    EXPECT_EQ(log.Count("INFO", "GetHDSign", "serial: ,mac: ,HDSign:b99834***"), 1u) << log.Dump();
    EXPECT_EQ(ClientInfo().strToken, "token-42");
}

TEST(DeviceSignature, EmptyTokenSettingMeansTheDefault) {
    // The variable is set but empty, which must count the same as not being set.
    setenv("QUORVANE_CLIENT_TOKEN", "", 1);
    SysTree tree;
    EXPECT_EQ(ClientInfo().strToken, "907215");
}

// QUORVANE_DEVICE_SIGNATURE names the device instead: the machine is not read and nothing is
// digested; the line shows six characters only. An empty setting means the computed one.
TEST(DeviceSignature, OwnSignatureSettingReplacesTheComputedOne) {
    LogCapture& log = LogCapture::Instance();
    setenv("QUORVANE_DEVICE_SIGNATURE", "instance-2-of-app-on-host", 1);
    SysTree tree;
    // The tree has a usable disk and interface, so a computed signature would be possible and
    // would differ from the setting.
    tree.Disk("sda").Write("block/sda/device/serial", "S3Z9NB0K123456\n");
    tree.Interface("eth0", "52:54:00:ab:cd:ef\n");
    // Even a digest that would fail is never reached.
    ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);

    // The setting is passed on in full and undigested; only the log line shortens it.
    EXPECT_EQ(ClientInfo().strMac, "instance-2-of-app-on-host");
    EXPECT_EQ(PublicGetHDSign(), "instance-2-of-app-on-host");
    // Cleared again for the process. The checks before it are EXPECT, so it is reached even if
    // they fail.
    ASSERT_EQ(EVP_set_default_properties(nullptr, ""), 1);
    EXPECT_EQ(log.Count("INFO", "PublicGetHDSign", "HDSign from QUORVANE_DEVICE_SIGNATURE:instan***"), 1u)
        << log.Dump();
    // Two requests leave one line, so the setting is reported once and not per call.
    EXPECT_EQ(log.Lines().size(), 1u) << log.Dump();
    // "instance-2" is longer than the six characters that may be shown, so a match would mean that
    // more of the setting had been logged.
    EXPECT_FALSE(log.AnyLineContains("instance-2")) << log.Dump();
}

TEST(DeviceSignature, EmptyOwnSignatureSettingMeansTheComputedOne) {
    setenv("QUORVANE_DEVICE_SIGNATURE", "", 1);
    SysTree tree;
    // With no devices in the tree the computed signature is the digest of the separator alone,
    // which differs from both an empty text and a copied setting.
    EXPECT_EQ(ClientInfo().strMac, "b99834bc19bbad24580b3adfa04fb947");  // md5 of "|"
}
