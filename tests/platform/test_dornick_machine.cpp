// Dornick on the machine the tests run on. Its disk and adapters are not known here (and
// under wine they are the host's, or none), so these check the form of what comes back and
// that every call gives the same, which the device signature relies on.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "dornick.h"

namespace {

constexpr size_t kBufferSize = 64;

struct Reading {
    int nResult = 0;
    std::string strFirst;
    std::string strSecond;
};

// The text before the NUL; fails the test when the buffer holds none.
std::string TextOf(const char (&szBuffer)[kBufferSize]) {
    const size_t nLen = strnlen(szBuffer, kBufferSize);
    EXPECT_LT(nLen, kBufferSize) << "no NUL in the 64-byte buffer";
    return std::string(szBuffer, nLen);
}

Reading ReadDiskSerial() {
    char szSerial[kBufferSize];
    char szSecond[kBufferSize];
    std::memset(szSerial, 'Z', sizeof(szSerial));
    std::memset(szSecond, 'Z', sizeof(szSecond));
    Reading reading;
    reading.nResult = Dornick_GetDiskSerial(szSerial, szSecond);
    reading.strFirst = TextOf(szSerial);
    reading.strSecond = TextOf(szSecond);
    return reading;
}

Reading ReadMacAddress() {
    char szMac[kBufferSize];
    std::memset(szMac, 'Z', sizeof(szMac));
    Reading reading;
    reading.nResult = Dornick_GetMacAddress(szMac);
    reading.strFirst = TextOf(szMac);
    return reading;
}

bool IsPrintableAscii(const std::string& strText) {
    for (const char c : strText) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

}  // namespace

TEST(DornickOnThisMachine, DiskSerialIsTrimmedPrintableTextAndTheSameOnEveryCall) {
    const Reading first = ReadDiskSerial();
    SCOPED_TRACE("serial \"" + first.strFirst + "\" from \"" + first.strSecond + "\"");
    if (first.nResult != 0) {
        EXPECT_EQ(first.nResult, -1);
        EXPECT_EQ(first.strFirst, "");
        EXPECT_EQ(first.strSecond, "");
    } else {
        ASSERT_FALSE(first.strFirst.empty());
        EXPECT_TRUE(IsPrintableAscii(first.strFirst));
        EXPECT_NE(first.strFirst.front(), ' ');
        EXPECT_NE(first.strFirst.back(), ' ');
        EXPECT_FALSE(first.strSecond.empty());
#if defined(_WIN32)
        // Either the first physical disk's own serial or the system volume's, "ABCD-1234".
        if (first.strSecond != "\\\\.\\PhysicalDrive0") {
            EXPECT_TRUE(std::regex_match(first.strSecond, std::regex("[A-Za-z]:\\\\")));
            EXPECT_TRUE(std::regex_match(first.strFirst, std::regex("[0-9A-F]{4}-[0-9A-F]{4}")));
            EXPECT_NE(first.strFirst, "0000-0000");
        }
#endif
    }
    for (int i = 0; i < 3; ++i) {
        const Reading again = ReadDiskSerial();
        EXPECT_EQ(again.nResult, first.nResult);
        EXPECT_EQ(again.strFirst, first.strFirst);
        EXPECT_EQ(again.strSecond, first.strSecond);
    }
}

TEST(DornickOnThisMachine, MacAddressIsLowerCaseHexPairsAndTheSameOnEveryCall) {
    const Reading first = ReadMacAddress();
    SCOPED_TRACE("MAC \"" + first.strFirst + "\"");
    if (first.nResult != 0) {
        EXPECT_EQ(first.nResult, -1);
        EXPECT_EQ(first.strFirst, "");
    } else {
        EXPECT_TRUE(std::regex_match(first.strFirst, std::regex("[0-9a-f]{2}(:[0-9a-f]{2}){5,}")));
        EXPECT_FALSE(std::regex_match(first.strFirst, std::regex("[0:]*")));
#if defined(_WIN32)
        EXPECT_EQ(first.strFirst.size(), 17u);
        // An adapter's own address, never a multicast one.
        EXPECT_EQ(std::stoi(first.strFirst.substr(0, 2), nullptr, 16) & 1, 0);
#endif
    }
    for (int i = 0; i < 3; ++i) {
        const Reading again = ReadMacAddress();
        EXPECT_EQ(again.nResult, first.nResult);
        EXPECT_EQ(again.strFirst, first.strFirst);
    }
}

TEST(DornickOnThisMachine, NullBuffersAreRefused) {
    char szSecond[kBufferSize];
    std::memset(szSecond, 'Z', sizeof(szSecond));
    EXPECT_EQ(Dornick_GetDiskSerial(nullptr, szSecond), -1);
    EXPECT_EQ(TextOf(szSecond), "");
    EXPECT_EQ(Dornick_GetMacAddress(nullptr), -1);
}
