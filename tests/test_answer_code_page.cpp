// Texts of the platform's answers reach the application in its code page, whether the answer
// writes a character as a JSON escape ("\u00e9", as most JSON writers do) or as raw UTF-8:
// alias, tags, and the answer as the check's log line shows it. The identifiers an answer
// carries (client identifier and broker URI of a registration, the ticket) stay in UTF-8,
// well-formed, whatever the code page: the MQTT library takes nothing else. Against the real HTTPS test server; each case runs in a
// process of its own, so the code page setting is read afresh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "PlatformFixture.h"
#include "SdkContext.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

struct AnswerTextCase {
    const char* szName;
    const char* szCodePage;
    std::string strInJson;    // the text as it stands between the quotes of the answer
    std::string strExpected;  // what the application gets, in the code page
    std::string strLogged;    // how the answer's text shows in a log line
    std::string strIdentifier;  // the text in UTF-8, as an identifier keeps it up to a NUL
};
void PrintTo(const AnswerTextCase& c, std::ostream* os) { *os << c.szName; }

// An escape is ASCII and shows in the log as written; raw UTF-8 shows converted.
AnswerTextCase Escaped(const char* szName, const char* szCodePage, std::string strInJson, std::string strExpected,
                       std::string strIdentifier) {
    std::string strLogged = strInJson;
    return {szName, szCodePage, std::move(strInJson), std::move(strExpected), std::move(strLogged),
            std::move(strIdentifier)};
}
AnswerTextCase Raw(const char* szName, const char* szCodePage, std::string strInJson, std::string strExpected,
                   std::string strIdentifier) {
    std::string strLogged = strExpected;
    return {szName, szCodePage, std::move(strInJson), std::move(strExpected), std::move(strLogged),
            std::move(strIdentifier)};
}

class AnswerCodePageTest : public PlatformTest, public ::testing::WithParamInterface<AnswerTextCase> {
protected:
    void SetUp() override {
        setenv("QUORVANE_CODE_PAGE", GetParam().szCodePage, 1);  // before the library first reads it
        PlatformTest::SetUp();
        Init();
    }

    static std::string Quoted(const std::string& strInJson) { return "\"" + strInJson + "\""; }
    static std::string UpToNul(const std::string& strText) { return strText.substr(0, strText.find('\0')); }
    static std::string DataAnswer(const std::string& strData) {
        return "{\"status\":200,\"message\":\"ok\",\"data\":" + strData + "}";
    }
};

}  // namespace

TEST_P(AnswerCodePageTest, TextsComeInTheCodePageAndIdentifiersInUtf8) {
    const AnswerTextCase& c = GetParam();
    const std::string& strIn = c.strInJson;
    const std::string& strOut = c.strExpected;

    server->ScriptJson("/v1/getClientId", DataAnswer("{\"clientId\":" + Quoted("id-" + strIn) +
                                                     ",\"mqtts\":" + Quoted("mqtts://h-" + strIn + ":1") + "}"));
    ASSERT_EQ(Quorvane_register(kAppKey, kAppSecret), QUORVANE_OK) << log->Dump();
    server->ClearRequests();
    EXPECT_EQ(GetSdkContext().strClientId, UpToNul("id-" + c.strIdentifier));
    EXPECT_EQ(GetSdkContext().strServerURI, UpToNul("mqtts://h-" + c.strIdentifier + ":1"));

    server->ScriptJson("/v1/getAlias", DataAnswer(Quoted(strIn)));
    char* pText = nullptr;
    int32_t nLen = -1;
    ASSERT_EQ(Quorvane_getAlias(&pText, &nLen), QUORVANE_OK) << log->Dump();
    EXPECT_EQ(std::string(pText, static_cast<size_t>(nLen)), strOut);
    EXPECT_EQ(pText[nLen], '\0');
    Quorvane_free(pText);
    // The client identifier goes back to the platform as it came.
    EXPECT_EQ(OnlyRequestTo("/v1/getAlias").strBody, "appKey=K&clientId=" + UpToNul("id-" + c.strIdentifier));
    server->ClearRequests();

    server->ScriptJson("/v1/getTags", DataAnswer("[" + Quoted(strIn) + ",\"x\"," + Quoted(strIn) + "]"));
    pText = nullptr;
    ASSERT_EQ(Quorvane_getTags(&pText, &nLen), QUORVANE_OK) << log->Dump();
    EXPECT_EQ(std::string(pText, static_cast<size_t>(nLen)), strOut + ",x," + strOut);
    Quorvane_free(pText);

    server->ScriptJson("/api/push/start", "{\"status\":200,\"ticket\":" + Quoted(strIn) + "}");
    pText = nullptr;
    ASSERT_EQ(Quorvane_grantPrivate("S", "U", &pText, &nLen), QUORVANE_OK) << log->Dump();
    EXPECT_EQ(std::string(pText, static_cast<size_t>(nLen)), UpToNul(c.strIdentifier));
    Quorvane_free(pText);

    // A refused answer: the check's line carries the whole answer, in the code page.
    server->ScriptJson("/v1/setAlias", "{\"status\":401,\"message\":" + Quoted(strIn) + "}");
    EXPECT_EQ(Quorvane_setAlias("a"), 40401);
    const std::string strLogged = "{\"status\":401,\"message\":" + Quoted(c.strLogged) + "}";
    EXPECT_TRUE(log->Has("ERROR", "CheckResponseFromPlatform",
                         "Check Platform Response failed,szInfo = " + strLogged + ", nRet = 40401 "))
        << log->Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerCodePageTest,
    ::testing::Values(
        Escaped("Latin1Escaped", "ISO-8859-1", "caf\\u00e9", "caf\xe9", "caf\xc3\xa9"),
        Raw("Latin1Raw", "ISO-8859-1", "caf\xc3\xa9", "caf\xe9", "caf\xc3\xa9"),
        // A character Latin-1 lacks becomes one "?", however it is written.
        Escaped("Latin1EscapedLacking", "ISO-8859-1", "\\u4e2d\\ud83d\\ude00.", "??.",
                "\xe4\xb8\xad\xf0\x9f\x98\x80."),
        Raw("Latin1RawLacking", "ISO-8859-1", "\xe4\xb8\xad\xf0\x9f\x98\x80.", "??.",
            "\xe4\xb8\xad\xf0\x9f\x98\x80."),
        // NUL from an escape stays in the text; what follows it is converted as well. An
        // identifier ends at the NUL like every C text.
        Escaped("Latin1EscapedNul", "ISO-8859-1", "a\\u0000\\u00fc", std::string("a\0\xfc", 3),
                std::string("a\0\xc3\xbc", 4)),
        Escaped("Gb18030Escaped", "GB18030", "\\u4e2d\\u6587", "\xd6\xd0\xce\xc4", "\xe4\xb8\xad\xe6\x96\x87"),
        Raw("Gb18030Raw", "GB18030", "\xe4\xb8\xad\xe6\x96\x87", "\xd6\xd0\xce\xc4", "\xe4\xb8\xad\xe6\x96\x87"),
        Escaped("Gb18030EscapedLatin", "GB18030", "caf\\u00e9", "caf\xa8\xa6", "caf\xc3\xa9"),
        // GB18030 writes U+4E57 with a second byte 0x5C, a backslash: parsed after the
        // conversion it would escape the closing quote.
        Escaped("Gb18030EscapedBackslashTrail", "GB18030", "\\u4e57\\u4e57", "\x81\x5c\x81\x5c",
                "\xe4\xb9\x97\xe4\xb9\x97"),
        Raw("Gb18030RawBackslashTrail", "GB18030", "\xe4\xb9\x97\xe4\xb9\x97", "\x81\x5c\x81\x5c",
            "\xe4\xb9\x97\xe4\xb9\x97"),
        // Outside the BMP: a surrogate pair and its four raw bytes give the same four bytes.
        Escaped("Gb18030EscapedSurrogatePair", "GB18030", "\\ud83d\\ude00", "\x94\x39\xfc\x36",
                "\xf0\x9f\x98\x80"),
        Raw("Gb18030RawFourBytes", "GB18030", "\xf0\x9f\x98\x80", "\x94\x39\xfc\x36", "\xf0\x9f\x98\x80"),
        // The default code page: escapes give UTF-8, and a lone surrogate, which decodes to
        // ill-formed bytes, is replaced as those bytes would be.
        Escaped("Utf8Escaped", "UTF-8", "caf\\u00e9", "caf\xc3\xa9", "caf\xc3\xa9"),
        Escaped("Utf8LoneSurrogate", "UTF-8", "x\\udc00z", "x???z", "x???z"),
        Raw("Utf8RawIllFormed", "UTF-8", "x\xed\xb0\x80z", "x???z", "x???z")),
    [](const ::testing::TestParamInfo<AnswerTextCase>& param) { return std::string(param.param.szName); });
