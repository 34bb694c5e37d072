// Quorvane_setAlias, Quorvane_getAlias, Quorvane_setTags and Quorvane_getTags against the
// real HTTPS test server, after a registration as K / C.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "PlatformFixture.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

const std::string kOk = "{\"status\":200,\"message\":\"ok\"}";

// strData is JSON text and goes in without added quotes: "[]" gives an empty array, while a string
// must bring its own quotes. Empty strData leaves the member out altogether, which makes the
// answer equal to kOk.
std::string DataAnswer(const std::string& strData) {
    return "{\"status\":200,\"message\":\"ok\"" + (strData.empty() ? std::string() : ",\"data\":" + strData) + "}";
}

// One call of a reader export, with outputs that show whether they were written.
struct ReadResult {
    int nResult = -1;
    char* pText = reinterpret_cast<char*>(0x1);  // sentinel: not written
    int32_t nLen = -77;
    // Frees whatever the export stored. The sentinel was never allocated, so it must not reach
    // Quorvane_free.
    ~ReadResult() {
        if (pText != reinterpret_cast<char*>(0x1)) Quorvane_free(pText);
    }
    bool TextWritten() const { return pText != reinterpret_cast<char*>(0x1); }
};

using ReaderExport = int32_t (*)(char**, int32_t*);

// Fills the caller's object by reference: a copy of a ReadResult would free the same text a second
// time in its destructor.
void Read(ReaderExport fnExport, ReadResult& result) { result.nResult = fnExport(&result.pText, &result.nLen); }

// A reader export's result code; the text it returns is freed.
int32_t ReadAndFree(ReaderExport fnExport) {
    // Its destructor releases the text after the result code has been taken for the return.
    ReadResult result;
    Read(fnExport, result);
    return result.nResult;
}

class AliasTagsTest : public PlatformTest {
protected:
    // Registers before the test body runs. A fixture that changes the environment the library
    // reads must do so before calling this, as CodePageRoundTripTest does.
    void SetUp() override {
        PlatformTest::SetUp();
        InitAndRegister();
    }
};

// The exact request of each operation.
struct RequestCase {
    const char* szName;
    // Binds the arguments, so that setters and readers can run through the same test body; the
    // readers go through ReadAndFree.
    std::function<int32_t()> fnCall;
    std::string strPath;
    std::string strBody;
    // Used twice in the check: with "Quorvane_" in front it is the function the log line names,
    // and bare it begins the message.
    std::string strEntry;  // the entry line's operation name
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in place of the
// object's raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.szName; }

class AliasTagsRequestTest : public AliasTagsTest, public ::testing::WithParamInterface<RequestCase> {};

}  // namespace

TEST_P(AliasTagsRequestTest, SendsExactlyThisRequest) {
    const RequestCase& c = GetParam();
    // The tags reader accepts an array and the alias reader a string, so the data depends on the
    // path. The setters also get the string and must still return QUORVANE_OK.
    server->ScriptJson(c.strPath, DataAnswer(c.strPath == "/v1/getTags" ? "[]" : "\"a\""));
    EXPECT_EQ(c.fnCall(), QUORVANE_OK) << log->Dump();

    const RecordedRequest request = OnlyRequestTo(c.strPath);
    ExpectPlatformRequestShape(request, std::string(kAppKey) + ":" + kAppSecret);
    // Compares the whole body, so the order of the fields and their escaping count: alias stands
    // before appKey, but tags after clientId.
    EXPECT_EQ(request.strBody, c.strBody);
    const std::string strExport = std::string("Quorvane_") + c.strEntry;
    EXPECT_TRUE(log->Has("INFO", strExport,
                         c.strEntry + ": strClientId = C, strAppKey = K, strAppSecret = ***, strPlatformDomain = " +
                             server->BaseUrl()))
        << log->Dump();
    // Looks through the whole capture, not just the entry line, where the secret must show as ***.
    EXPECT_FALSE(log->AnyLineContains(kAppSecret));
}

// The escaping cases differ by character: in an alias "a&b=c+d" becomes a%26b%3Dc%2Bd, as a bare &
// would start a new field. In tags the comma and the space stay as they are, and only the percent
// sign of "100%" turns into %25.
INSTANTIATE_TEST_SUITE_P(
    Operations, AliasTagsRequestTest,
    ::testing::Values(
        RequestCase{"SetAlias", [] { return Quorvane_setAlias("A"); }, "/v1/setAlias", "alias=A&appKey=K&clientId=C",
                    "setAlias"},
        RequestCase{"SetAliasEmpty", [] { return Quorvane_setAlias(""); }, "/v1/setAlias",
                    "alias=&appKey=K&clientId=C", "setAlias"},
        RequestCase{"SetAliasReservedBytes", [] { return Quorvane_setAlias("a&b=c+d"); }, "/v1/setAlias",
                    "alias=a%26b%3Dc%2Bd&appKey=K&clientId=C", "setAlias"},
        RequestCase{"GetAlias", [] { return ReadAndFree(Quorvane_getAlias); }, "/v1/getAlias", "appKey=K&clientId=C",
                    "getAlias"},
        RequestCase{"SetTags", [] { return Quorvane_setTags("a,b"); }, "/v1/setTags", "appKey=K&clientId=C&tags=a,b",
                    "setTags"},
        RequestCase{"SetTagsSpacesAndPercent", [] { return Quorvane_setTags("x y,100%"); }, "/v1/setTags",
                    "appKey=K&clientId=C&tags=x y,100%25", "setTags"},
        RequestCase{"GetTags", [] { return ReadAndFree(Quorvane_getTags); }, "/v1/getTags", "appKey=K&clientId=C",
                    "getTags"}),
    [](const ::testing::TestParamInfo<RequestCase>& param) { return std::string(param.param.szName); });

// What the readers make of "data".
namespace {

struct ReaderCase {
    const char* szName;
    ReaderExport fnExport;
    std::string strPath;
    std::string strData;  // the "data" member's JSON text; empty: none
    // Selects the branch of the test: 0 compares strText, and another code compares strLine and
    // requires untouched outputs.
    int nExpected;
    std::string strText;  // on success
    std::string strLine;  // the reader's ERROR line on failure
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.szName; }

class ReaderTest : public AliasTagsTest, public ::testing::WithParamInterface<ReaderCase> {};

// Fixes the export and the path together, because the test derives the expected log function from
// the path. The strings come by value and are moved into the case.
ReaderCase Alias(const char* szName, std::string strData, int nExpected, std::string strText, std::string strLine) {
    return {szName, Quorvane_getAlias, "/v1/getAlias", std::move(strData), nExpected, std::move(strText),
            std::move(strLine)};
}
ReaderCase Tags(const char* szName, std::string strData, int nExpected, std::string strText, std::string strLine) {
    return {szName, Quorvane_getTags, "/v1/getTags", std::move(strData), nExpected, std::move(strText),
            std::move(strLine)};
}

}  // namespace

// Runs one scripted "data" member through a reader. Success must give the exact text, its length
// and a log without errors; failure must give the code, one explaining ERROR line and outputs left
// as they were.
TEST_P(ReaderTest, GivesTheTextOrTheReadersCode) {
    const ReaderCase& c = GetParam();
    server->ScriptJson(c.strPath, DataAnswer(c.strData));
    ReadResult result;
    Read(c.fnExport, result);
    EXPECT_EQ(result.nResult, c.nExpected) << log->Dump();
    if (c.nExpected == QUORVANE_OK) {
        // These two assertions end the test before the pointer is read: the sentinel or a null
        // pointer would crash the comparison below.
        ASSERT_TRUE(result.TextWritten());
        ASSERT_NE(result.pText, nullptr);
        // Takes one byte more than the length to include the terminator: for "bob" nLen is 3, and
        // the four bytes must be "bob" and NUL.
        EXPECT_EQ(std::string(result.pText, static_cast<size_t>(result.nLen) + 1), c.strText + '\0');
        EXPECT_EQ(result.nLen, static_cast<int32_t>(c.strText.size()));
        EXPECT_TRUE(NewLines().size() >= 2u);  // the entry line and the transport's line, no error
        for (const auto& line : NewLines()) EXPECT_EQ(line.strSeverity, "INFO ") << line.strRaw;
    } else {
        // A failing reader must not even store null or 0: both outputs still hold the values
        // ReadResult started with.
        EXPECT_FALSE(result.TextWritten());
        EXPECT_EQ(result.nLen, -77);
        const std::string strReader = c.strPath == "/v1/getAlias" ? "ParseAliasFromPlatform" : "ParseTagsFromPlatform";
        EXPECT_TRUE(log->Has("ERROR", strReader, c.strLine)) << log->Dump();
    }
}

// An absent member behaves like null, and both are Type 0: the alias reader refuses them with
// 40002, while the tags reader gives empty text. Tags are joined with commas and nothing is
// escaped, so ["a,b","c"] reads the same as three tags. A null element leaves an empty place, as
// in "true,,y", but a nested array or object fails the whole call and is named by its zero-based
// index.
INSTANTIATE_TEST_SUITE_P(
    Data, ReaderTest,
    ::testing::Values(
        Alias("AliasString", "\"bob\"", 0, "bob", ""), Alias("AliasEmptyString", "\"\"", 0, "", ""),
        Alias("AliasNull", "null", 40002, "", "ParseAliasFromPlatform Data Not String, Type = 0"),
        Alias("AliasAbsent", "", 40002, "", "ParseAliasFromPlatform Data Not String, Type = 0"),
        Alias("AliasArray", "[]", 40002, "", "ParseAliasFromPlatform Data Not String, Type = 6"),
        Alias("AliasObject", "{}", 40002, "", "ParseAliasFromPlatform Data Not String, Type = 7"),
        Tags("TagsThree", "[\"a\",\"b\",\"c\"]", 0, "a,b,c", ""), Tags("TagsOne", "[\"x\"]", 0, "x", ""),
        Tags("TagsEmptyArray", "[]", 0, "", ""), Tags("TagsNull", "null", 0, "", ""), Tags("TagsAbsent", "", 0, "", ""),
        Tags("TagsBooleanNullString", "[true,null,\"y\"]", 0, "true,,y", ""),
        Tags("TagsCommaInsideElement", "[\"a,b\",\"c\"]", 0, "a,b,c", ""),
        Tags("TagsNumbers", "[1,-2,2.5]", 0, "1,-2,2.5", ""),
        Tags("TagsString", "\"a,b\"", 40002, "", "ParseTagsFromPlatform Data Not Array, Type = 4"),
        Tags("TagsObject", "{}", 40002, "", "ParseTagsFromPlatform Data Not Array, Type = 7"),
        Tags("TagsElementArray", "[\"a\",[\"x\"]]", 40002, "",
             "ParseTagsFromPlatform Tag Not Text, Index = 1, Type = 6"),
        Tags("TagsElementObject", "[{}]", 40002, "", "ParseTagsFromPlatform Tag Not Text, Index = 0, Type = 7")),
    [](const ::testing::TestParamInfo<ReaderCase>& param) { return std::string(param.param.szName); });

TEST_F(AliasTagsTest, SettersReturnTheChecksResult) {
    struct Case {
        std::string strAnswer;
        int nExpected;
    };
    // Status 200 and status 0 both count as success, even with an empty message or an unexpected
    // data object. A missing message gives 40002 and text that is no JSON 40001. Another status is
    // added to 40000, so 401 comes back as 40401.
    for (const Case& c : {Case{kOk, 0}, Case{"{\"status\":0,\"message\":\"\",\"data\":{}}", 0},
                          Case{"{\"status\":200}", 40002}, Case{"{\"status\":401,\"message\":\"no\"}", 40401},
                          Case{"not json", 40001}}) {
        server->ScriptJson("/v1/setAlias", c.strAnswer);
        server->ScriptJson("/v1/setTags", c.strAnswer);
        EXPECT_EQ(Quorvane_setAlias("A"), c.nExpected) << c.strAnswer;
        EXPECT_EQ(Quorvane_setTags("T"), c.nExpected) << c.strAnswer;
    }
}

// An answer without a usable "status" is judged by its HTTP status: 2xx counts as the
// platform's consent as before, anything else fails with 40000 + the HTTP status, as a
// proxy's or load balancer's refusal in front of the platform does. An answer with a status
// is judged by that status alone, whatever the HTTP status. All three forms of the check:
// setAlias (status, message and data), grantPrivate (status and ticket), revokePrivate
// (status only).
TEST_F(AliasTagsTest, AnswerWithoutStatusIsJudgedByTheHttpStatus) {
    struct Case {
        const char* szName;
        int nHttpStatus;
        std::string strMembers;  // the answer's members besides "message" and "ticket"
        int nSetAlias;
        int nGrant;
        int nRevoke;
    };
    const Case cases[] = {
        {"200 without status", 200, "", 0, 0, 40001},
        {"201 without status", 201, "", 0, 0, 40001},
        {"299 without status", 299, "", 0, 0, 40001},
        {"400 without status", 400, "", 40400, 40400, 40400},
        {"404 without status", 404, "", 40404, 40404, 40404},
        {"429 without status", 429, "", 40429, 40429, 40429},
        {"502 without status", 502, "", 40502, 40502, 40502},
        {"503 with a boolean status", 503, "\"status\":true,", 40503, 40503, 40503},
        {"200 with a boolean status", 200, "\"status\":true,", 0, 0, 40001},
        {"429 with status 200", 429, "\"status\":200,", 0, 0, 0},
        {"500 with status 0", 500, "\"status\":0,", 0, 0, 0},
        {"200 with status 401", 200, "\"status\":401,", 40401, 40401, 40401},
        {"503 with status \"403\"", 503, "\"status\":\"403\",", 40403, 40403, 40403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        const std::string strAnswer = "{" + c.strMembers + "\"message\":\"Too many requests\",\"ticket\":\"t\"}";
        for (const char* szPath : {"/v1/setAlias", "/api/push/start", "/api/push/stop"}) {
            server->Script(szPath, {c.nHttpStatus, strAnswer, "application/json"});
        }
        MarkLog();
        EXPECT_EQ(Quorvane_setAlias("A"), c.nSetAlias);
        char* pTicket = nullptr;
        int32_t nTicketLen = 0;
        EXPECT_EQ(Quorvane_grantPrivate("S", "U", &pTicket, &nTicketLen), c.nGrant);
        if (c.nGrant == QUORVANE_OK) {
            EXPECT_EQ(std::string(pTicket), "t");
            Quorvane_free(pTicket);
        }
        EXPECT_EQ(Quorvane_revokePrivate("S", "U"), c.nRevoke);
        // The refusal by HTTP status has a line of its own, with the answer and the code.
        const bool bByHttpStatus = c.nSetAlias == 40000 + c.nHttpStatus;
        const std::string strLine = "Platform answer without a status, HTTP status " + std::to_string(c.nHttpStatus) +
                                    ", szInfo = " + strAnswer + ", nRet = " + std::to_string(40000 + c.nHttpStatus);
        EXPECT_EQ(log->Count("ERROR", "CheckResponseFromPlatform", strLine), bByHttpStatus ? 3u : 0u) << log->Dump();
    }
}

TEST_F(AliasTagsTest, StatusOnlyAnswerFailsAllFour) {
    for (const char* szPath : {"/v1/setAlias", "/v1/getAlias", "/v1/setTags", "/v1/getTags"}) {
        server->ScriptJson(szPath, "{\"status\":200}");
    }
    ReadResult alias;
    ReadResult tags;
    EXPECT_EQ(Quorvane_setAlias("A"), 40002);
    Read(Quorvane_getAlias, alias);
    EXPECT_EQ(alias.nResult, 40002);
    EXPECT_EQ(Quorvane_setTags("T"), 40002);
    Read(Quorvane_getTags, tags);
    EXPECT_EQ(tags.nResult, 40002);
    EXPECT_FALSE(alias.TextWritten());
    EXPECT_FALSE(tags.TextWritten());
    // One line per call makes four. The readers fail on the missing message too, before they look
    // at the data, which is missing as well.
    EXPECT_EQ(log->Count("ERROR", "CheckResponseFromPlatform", "Json Parser [message] Failed. szResp : {\"status\":200} "),
              4u);
}

// Texts in the application's code page go to the platform in UTF-8 and come back in the code
// page, whole. Each case runs in a process of its own, so the setting is read afresh.
namespace {

struct CodePageCase {
    const char* szName;
    const char* szCodePage;
    std::string strAlias;        // in the code page
    std::string strAliasOnWire;  // UTF-8
    // Differs from strAlias only where a byte could not be converted: "a\x81z" comes back as
    // "a?z", since the "?" was already sent.
    std::string strAliasBack;    // in the code page
    std::string strTags;
    std::string strTagsOnWire;
    std::string strTagsBack;
};
void PrintTo(const CodePageCase& c, std::ostream* os) { *os << c.szName; }

class CodePageRoundTripTest : public AliasTagsTest, public ::testing::WithParamInterface<CodePageCase> {
protected:
    void SetUp() override {
        setenv("QUORVANE_CODE_PAGE", GetParam().szCodePage, 1);  // before the library first reads it
        AliasTagsTest::SetUp();
    }

    // The value of strField in the one body sent to strPath.
    std::string SentValue(const std::string& strPath, const std::string& strField) {
        const std::string strBody = OnlyRequestTo(strPath).strBody;
        const size_t nStart = strBody.find(strField + "=");
        // Returns a text that can match no expected value, so a missing field shows up as a
        // readable mismatch.
        if (nStart == std::string::npos) return "<no " + strField + ">";
        const size_t nValue = nStart + strField.size() + 1;
        // The alias comes first and ends at the next "&". The tags come last, where find gives
        // npos; the count is then still far larger than the rest, and substr stops at the end of
        // the body. Percent escapes are not decoded, so the cases use characters that are sent as
        // they are.
        return strBody.substr(nValue, strBody.find('&', nValue) - nValue);
    }
};

}  // namespace

// Sends a text, checks its UTF-8 form in the request, scripts that very form as the platform's
// answer and reads it back. The expected result thus depends on both conversions, once for the
// alias and once for the tags.
TEST_P(CodePageRoundTripTest, AliasAndTagsGoOutInUtf8AndComeBackInTheCodePage) {
    const CodePageCase& c = GetParam();
    server->ScriptJson("/v1/setAlias", kOk);
    server->ScriptJson("/v1/setTags", kOk);

    ASSERT_EQ(Quorvane_setAlias(c.strAlias.c_str()), QUORVANE_OK) << log->Dump();
    const std::string strAlias = SentValue("/v1/setAlias", "alias");
    EXPECT_EQ(strAlias, c.strAliasOnWire);
    server->ClearRequests();
    server->ScriptJson("/v1/getAlias", DataAnswer("\"" + strAlias + "\""));  // the platform keeps what it got
    ReadResult alias;
    Read(Quorvane_getAlias, alias);
    // Must stop the test on failure, as the text pointer read next would still be the sentinel.
    ASSERT_EQ(alias.nResult, QUORVANE_OK) << log->Dump();
    EXPECT_EQ(std::string(alias.pText), c.strAliasBack);
    // The length counts bytes in the code page, not in UTF-8: 4 for the Latin-1 "caf\xe9", though
    // 5 bytes went over the wire.
    EXPECT_EQ(alias.nLen, static_cast<int32_t>(c.strAliasBack.size()));

    server->ClearRequests();
    ASSERT_EQ(Quorvane_setTags(c.strTags.c_str()), QUORVANE_OK) << log->Dump();
    const std::string strTags = SentValue("/v1/setTags", "tags");
    EXPECT_EQ(strTags, c.strTagsOnWire);
    // The platform answers the tags as an array, split at the commas.
    std::string strArray = "[\"";
    // Each comma closes one JSON string and opens the next, so a,b becomes ["a","b"] once the end
    // is added below. Going byte by byte is sound in UTF-8, where no byte of a multi-byte
    // character equals a comma.
    for (const char ch : strTags) strArray += ch == ',' ? std::string("\",\"") : std::string(1, ch);
    server->ScriptJson("/v1/getTags", DataAnswer(strArray + "\"]"));
    ReadResult tags;
    Read(Quorvane_getTags, tags);
    ASSERT_EQ(tags.nResult, QUORVANE_OK) << log->Dump();
    EXPECT_EQ(std::string(tags.pText), c.strTagsBack);
}

// The byte counts change on the way: two GB18030 characters are 4 bytes in the code page and 6 in
// UTF-8, and the CP1252 byte 0x80 becomes three bytes and returns as one. In the cut-short case
// only the incomplete last character turns into "?"; the whole character before the comma
// survives.
INSTANTIATE_TEST_SUITE_P(
    CodePages, CodePageRoundTripTest,
    ::testing::Values(
        CodePageCase{"Latin1", "ISO-8859-1", "caf\xe9", "caf\xc3\xa9", "caf\xe9", "caf\xe9,M\xfcnchen",
                     "caf\xc3\xa9,M\xc3\xbcnchen", "caf\xe9,M\xfcnchen"},
        CodePageCase{"Gb18030", "GB18030", "\xd6\xd0\xce\xc4", "\xe4\xb8\xad\xe6\x96\x87", "\xd6\xd0\xce\xc4",
                     "\xd6\xd0,\xce\xc4", "\xe4\xb8\xad,\xe6\x96\x87", "\xd6\xd0,\xce\xc4"},
        // 0x81 is no character of CP1252: it goes out, and comes back, as "?".
        CodePageCase{"Cp1252UndefinedByte", "CP1252", "a\x81z", "a?z", "a?z", "\x80,\x81", "\xe2\x82\xac,?",
                     "\x80,?"},
        // A double-byte character cut short at the end of the text.
        CodePageCase{"Gb18030CutShort", "GB18030", "x\xd6", "x?", "x?", "\xd6\xd0,y\xce", "\xe4\xb8\xad,y?",
                     "\xd6\xd0,y?"},
        CodePageCase{"Utf8Unchanged", "UTF-8", "caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9", "\xe4\xb8\xad,b",
                     "\xe4\xb8\xad,b", "\xe4\xb8\xad,b"}),
    [](const ::testing::TestParamInfo<CodePageCase>& param) { return std::string(param.param.szName); });
