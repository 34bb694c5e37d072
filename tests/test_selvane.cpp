// Selvane: MD5 as lowercase hex text and one-line standard Base64, with the result
// conventions the signature and the Basic credentials rely on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "selvane.h"

namespace {

// One input and the text it must give. The input is a std::string so that its length travels with
// it: cases holding a NUL byte are built with an explicit size and reach the function whole. A
// null szExpected marks an expectation filled in by the loop.
struct ByteCase {
    std::string strInput;
    const char* szExpected;
};

}  // namespace

TEST(SelvaneMd5, DigestsAreLowercaseHexOfTheGivenBytes) {
    // Expected values from md5sum.
    const ByteCase cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"|", "b99834bc19bbad24580b3adfa04fb947"},
        {"S3Z9NB0K123456|52:54:00:ab:cd:ef", "72c5c5279a4746b6aacc14707e90402b"},
        {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
    };
    for (const ByteCase& c : cases) {
        char szDigest[64];
        // 'Z' cannot occur in a lowercase hex digest, so a byte the call wrote can be told from
        // one it left alone.
        std::memset(szDigest, 'Z', sizeof(szDigest));
        int nLen = 0;
        ASSERT_EQ(Selvane_md5_digest(c.strInput.data(), static_cast<int>(c.strInput.size()), szDigest, &nLen), 0);
        EXPECT_STREQ(szDigest, c.szExpected);
        // 16 digest bytes make 32 hex digits; the NUL at index 32 is not counted, which leaves 31
        // of the 64 bytes as filler.
        EXPECT_EQ(nLen, 32);
        // Nothing beyond the NUL is touched.
        EXPECT_EQ(std::string(szDigest + 33, 31), std::string(31, 'Z'));
    }
}

TEST(SelvaneMd5, BadArgumentsGiveNegativeResults) {
    char szDigest[64] = "";
    int nLen = 0;
    EXPECT_LT(Selvane_md5_digest(nullptr, 1, szDigest, &nLen), 0);
    EXPECT_LT(Selvane_md5_digest("a", -1, szDigest, &nLen), 0);
    EXPECT_LT(Selvane_md5_digest("a", 1, nullptr, &nLen), 0);
    EXPECT_LT(Selvane_md5_digest("a", 1, szDigest, nullptr), 0);
    EXPECT_EQ(nLen, 0);
}

TEST(SelvaneBase64, EncodesRfc4648VectorsOnOneLine) {
    const ByteCase cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"K:S", "SzpT"},
        {std::string("\xff\xfe\x00", 3), "//4A"},
        // head -c 100 /dev/zero | tr '\0' x | base64 -w0
        {std::string(100, 'x'), nullptr},
    };
    // 100 bytes are 33 groups "xxx", each "eHh4", and one "x" left over, "eA==": 136 characters,
    // long enough that an encoder which wraps its lines would show it.
    std::string strHundred;
    for (int i = 0; i < 33; ++i) strHundred += "eHh4";
    strHundred += "eA==";
    // Taken by value, because the null expectation is replaced in the copy while the table stays
    // const.
    for (ByteCase c : cases) {
        if (c.szExpected == nullptr) c.szExpected = strHundred.c_str();
        char* szOut = nullptr;
        int nOutLen = -1;
        ASSERT_EQ(Selvane_base64_encode(reinterpret_cast<const unsigned char*>(c.strInput.data()),
                                        static_cast<int>(c.strInput.size()), &szOut, &nOutLen, 0),
                  0);
        ASSERT_NE(szOut, nullptr);
        EXPECT_STREQ(szOut, c.szExpected);
        EXPECT_EQ(nOutLen, static_cast<int>(std::strlen(c.szExpected)));
        // The buffer belongs to the caller after a success and goes back through the library's own
        // function.
        Selvane_free_buffer(szOut);
    }
}

TEST(SelvaneBase64, FailuresLeaveNoBuffer) {
    const unsigned char data[] = {'a', 'b'};
    int nOutLen = -1;
    // A non-null marker that is never dereferenced: only a call that clears the pointer itself can
    // pass. It is set again before each call, since the one before left null.
    char* szOut = reinterpret_cast<char*>(0x1);
    EXPECT_NE(Selvane_base64_encode(data, 2, &szOut, &nOutLen, 1), 0);
    EXPECT_EQ(szOut, nullptr);
    szOut = reinterpret_cast<char*>(0x1);
    EXPECT_NE(Selvane_base64_encode(nullptr, 2, &szOut, &nOutLen, 0), 0);
    EXPECT_EQ(szOut, nullptr);
    szOut = reinterpret_cast<char*>(0x1);
    EXPECT_NE(Selvane_base64_encode(data, -1, &szOut, &nOutLen, 0), 0);
    EXPECT_EQ(szOut, nullptr);
    EXPECT_NE(Selvane_base64_encode(data, 2, nullptr, &nOutLen, 0), 0);
    // None of the four failures may write the length.
    EXPECT_EQ(nOutLen, -1);
    Selvane_free_buffer(nullptr);
}
