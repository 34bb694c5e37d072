// The three forms of CheckResponseFromPlatform: status only, status and ticket, status,
// message and data.
#include <gtest/gtest.h>

#include <climits>
#include <ostream>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "PlatformResponse.h"

#ifdef CURLINC_CURL_H
#error "the response check must not depend on libcurl"
#endif

using quorvane_test::LogCapture;
using quorvane_test::LogLine;

namespace {

// Result for a text that does not parse, and for a status that cannot be used: one whose code
// would not fit 32 bits or, in the first form only, one that is missing or of the wrong type.
constexpr int kBadResponse = 40001;
// Result when the text parsed and the status passed, but a member the form needs is missing or has
// the wrong type.
constexpr int kBadMember = 40002;

// An answer with every member the second and third forms need, and the given status
// member text (empty: no status member).
std::string WithStatus(const std::string& strStatus) {
    const std::string strMembers = "\"message\":\"m\",\"ticket\":\"t\",\"data\":null";
    // strStatus is pasted in as raw JSON, so a string status must bring its own quotes:
    // WithStatus("\"12x\"") gives {"status":"12x","message":"m",...}, while WithStatus("401")
    // gives a number.
    return strStatus.empty() ? "{" + strMembers + "}" : "{\"status\":" + strStatus + "," + strMembers + "}";
}

struct CheckCase {
    const char* szName;
    std::string strText;
    // The strict form. A real, boolean, null, array or missing status gives kBadResponse, and so
    // does an integer outside 32 bits. 4294967496 is 2^32 + 200, so cutting it to 32 bits would
    // wrongly yield an accepted 200.
    int nStatusOnly;  // first form
    // Unlike the first form, this one and the third go on with the record's 200 when no status can
    // be read. {"status":null} with the other members present therefore gives 40001 there and 0
    // here.
    int nTicket;      // second form
    int nData;        // third form
    // The record is filled in even when the answer is refused: 401 stays readable next to the
    // result 40401. If no status could be read it is 200, and a numeric string too large for 32
    // bits is held at INT_MAX.
    int64_t nStatusAfter;  // nStatus of the second and third forms' records
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.szName; }

class CheckTableTest : public ::testing::TestWithParam<CheckCase> {
protected:
    void SetUp() override { LogCapture::Instance(); }
};

}  // namespace

// The same text goes through all three overloads, and the second and third get a fresh record
// each, so nStatus can only be the record's initial value or what this one call stored.
TEST_P(CheckTableTest, AllThreeForms) {
    const CheckCase& c = GetParam();
    EXPECT_EQ(CheckResponseFromPlatform(c.strText.c_str()), c.nStatusOnly);

    TicketResponse ticket;
    EXPECT_EQ(CheckResponseFromPlatform(c.strText.c_str(), ticket), c.nTicket);
    EXPECT_EQ(ticket.nStatus, c.nStatusAfter);

    PlatformResponse data;
    EXPECT_EQ(CheckResponseFromPlatform(c.strText.c_str(), data), c.nData);
    EXPECT_EQ(data.nStatus, c.nStatusAfter);
}

// Status 0 and 200 are accepted. Another usable status gives 40000 plus its absolute value: 401
// becomes 40401 and -3 becomes 40003. A string counts by its leading number, so "12x" is 12, " +7"
// is 7, and "abc" or an empty string is 0 and accepted. The largest status that can be lifted is
// 2147483647 - 40000 = 2147443647; one more would overflow an int, and the absolute value of
// INT_MIN does not fit either.
INSTANTIATE_TEST_SUITE_P(
    Answers, CheckTableTest,
    ::testing::Values(
        CheckCase{"Status200", WithStatus("200"), 0, 0, 0, 200},
        CheckCase{"Status0", WithStatus("0"), 0, 0, 0, 0},
        CheckCase{"StatusString200", WithStatus("\"200\""), 0, 0, 0, 200},
        CheckCase{"StatusStringWithoutDigits", WithStatus("\"abc\""), 0, 0, 0, 0},
        CheckCase{"StatusStringEmpty", WithStatus("\"\""), 0, 0, 0, 0},
        CheckCase{"StatusStringDigitsThenLetter", WithStatus("\"12x\""), 40012, 40012, 40012, 12},
        CheckCase{"StatusStringSpaceAndSign", WithStatus("\" +7\""), 40007, 40007, 40007, 7},
        CheckCase{"Status401", WithStatus("401"), 40401, 40401, 40401, 401},
        CheckCase{"StatusNegative", WithStatus("-3"), 40003, 40003, 40003, -3},
        CheckCase{"StatusReal", WithStatus("200.0"), kBadResponse, 0, 0, 200},
        CheckCase{"StatusBoolean", WithStatus("true"), kBadResponse, 0, 0, 200},
        CheckCase{"StatusNull", WithStatus("null"), kBadResponse, 0, 0, 200},
        CheckCase{"StatusArray", WithStatus("[401]"), kBadResponse, 0, 0, 200},
        CheckCase{"StatusAbsent", WithStatus(""), kBadResponse, 0, 0, 200},
        CheckCase{"StatusBeyond32Bits", WithStatus("4294967496"), kBadResponse, 0, 0, 200},
        CheckCase{"StatusBelow32Bits", WithStatus("-2147483649"), kBadResponse, 0, 0, 200},
        // The largest status whose code still fits 32 bits, and beyond: no usable status.
        CheckCase{"StatusLargestLiftable", WithStatus("2147443647"), INT_MAX, INT_MAX, INT_MAX, 2147443647},
        CheckCase{"StatusCodeWouldOverflow", WithStatus("2147443648"), kBadResponse, kBadResponse, kBadResponse,
                  2147443648},
        CheckCase{"StatusMinimum", WithStatus("-2147483648"), kBadResponse, kBadResponse, kBadResponse, INT_MIN},
        CheckCase{"StatusStringBeyond32Bits", WithStatus("\"99999999999\""), kBadResponse, kBadResponse,
                  kBadResponse, INT_MAX},
        CheckCase{"StatusOnlyMember", "{\"status\":200}", 0, kBadMember, kBadMember, 200},
        CheckCase{"JsonComments",
                  "{\"status\":200, /* note */ \"message\":\"m\", // line\n \"ticket\":\"t\"}", 0, 0, 0, 200},
        CheckCase{"HtmlPage", "<html><body>500</body></html>", kBadResponse, kBadResponse, kBadResponse, 200},
        CheckCase{"EmptyText", "", kBadResponse, kBadResponse, kBadResponse, 200},
        // Valid JSON whose root is not an object reads as an object without members.
        CheckCase{"RootArray", "[{\"status\":401}]", kBadResponse, kBadMember, kBadMember, 200},
        CheckCase{"RootString", "\"status\"", kBadResponse, kBadMember, kBadMember, 200},
        CheckCase{"RootNumber", "401", kBadResponse, kBadMember, kBadMember, 200},
        CheckCase{"RootBoolean", "true", kBadResponse, kBadMember, kBadMember, 200},
        CheckCase{"RootNull", "null", kBadResponse, kBadMember, kBadMember, 200},
        // Nesting beyond the parser's depth limit is a parse failure, not an exception.
        CheckCase{"DeepNesting", std::string(5000, '[') + std::string(5000, ']'), kBadResponse, kBadResponse,
                  kBadResponse, 200}),
    [](const ::testing::TestParamInfo<CheckCase>& param) { return std::string(param.param.szName); });

TEST(CheckResponseFromPlatform, NullTextIsNotJson) {
    LogCapture::Instance();
    TicketResponse ticket;
    PlatformResponse data;
    // Null has to be caught before the text is read, and it gives the same code as a text that is
    // not JSON. In the two forms with a record it must not be taken for an answer that merely
    // lacks members.
    EXPECT_EQ(CheckResponseFromPlatform(nullptr), kBadResponse);
    EXPECT_EQ(CheckResponseFromPlatform(nullptr, ticket), kBadResponse);
    EXPECT_EQ(CheckResponseFromPlatform(nullptr, data), kBadResponse);
}

namespace {

struct DataCase {
    const char* szName;
    std::string strData;  // the "data" member's JSON text; empty: no "data" member
    int nExpected;
    // The number of jsoncpp's value type: 0 null, 4 string, 6 array, 7 object. A refused value
    // leaves it at 0, so the integer 5 gives 0 here and not jsoncpp's own 1.
    int nDataType;
};
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.szName; }

class DataMemberTest : public ::testing::TestWithParam<DataCase> {
protected:
    void SetUp() override { LogCapture::Instance(); }
};

}  // namespace

TEST_P(DataMemberTest, ThirdFormReadsData) {
    const DataCase& c = GetParam();
    // An empty strData leaves the member out, while "null" writes it with a null value. Both are
    // accepted and end with type 0, so the two rows keep these cases apart.
    const std::string strText = "{\"status\":200,\"message\":\"hello\"" +
                                (c.strData.empty() ? std::string() : ",\"data\":" + c.strData) + "}";
    PlatformResponse response;
    EXPECT_EQ(CheckResponseFromPlatform(strText.c_str(), response), c.nExpected);
    EXPECT_EQ(response.strMessage, "hello");  // stored before the data test
    EXPECT_EQ(response.nDataType, c.nDataType);
    // The value is compared only where one was accepted. An absent member has no JSON text to
    // parse for the comparison.
    if (c.nExpected == 0 && !c.strData.empty()) {
        Json::Value jvExpected;
        // Parsing the member's text separately allows a comparison of values, so spacing or number
        // formatting plays no part. A row with broken JSON stops here instead of being compared.
        ASSERT_TRUE(Json::Reader().parse(c.strData, jvExpected));
        EXPECT_EQ(response.jvData, jvExpected);
    }
}

// Null, string, array and object pass; numbers and booleans are refused although the status is
// 200. 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so jsoncpp holds
// it as unsigned, a type separate from that of 5 and -1.
INSTANTIATE_TEST_SUITE_P(
    Data, DataMemberTest,
    ::testing::Values(DataCase{"Null", "null", 0, 0}, DataCase{"Absent", "", 0, 0},
                      DataCase{"String", "\"x\"", 0, 4}, DataCase{"Array", "[\"a\",1]", 0, 6},
                      DataCase{"EmptyArray", "[]", 0, 6}, DataCase{"Object", "{\"clientId\":\"c\"}", 0, 7},
                      DataCase{"EmptyObject", "{}", 0, 7}, DataCase{"Integer", "5", kBadMember, 0},
                      DataCase{"Negative", "-1", kBadMember, 0},
                      DataCase{"Unsigned", "18446744073709551615", kBadMember, 0},
                      DataCase{"Real", "1.5", kBadMember, 0}, DataCase{"False", "false", kBadMember, 0}),
    [](const ::testing::TestParamInfo<DataCase>& param) { return std::string(param.param.szName); });

namespace {

class CheckMembersTest : public ::testing::Test {
protected:
    void SetUp() override { LogCapture::Instance(); }
};

}  // namespace

TEST_F(CheckMembersTest, MessageMustBeAString) {
    // The three texts cover a message that is absent, of another type, and null. None of them
    // counts as an empty string.
    for (const std::string strText : {"{\"status\":200,\"data\":\"x\"}", "{\"status\":200,\"message\":5}",
                                      "{\"status\":200,\"message\":null,\"data\":\"x\"}"}) {
        PlatformResponse response;
        EXPECT_EQ(CheckResponseFromPlatform(strText.c_str(), response), kBadMember) << strText;
        EXPECT_EQ(response.strMessage, "");
        // Two of the texts carry a valid "data" string, which would give type 4. The 0 shows that
        // message is tested first and that a failure there ends the check before data is read.
        EXPECT_EQ(response.nDataType, 0);
    }
}

TEST_F(CheckMembersTest, TicketMustBeAString) {
    struct Case {
        std::string strText;
        int nExpected;
        std::string strTicket;
    };
    // Only the type of the ticket is tested, not its content: an empty string passes, while null
    // and a number do not. The second case also shows that status 0 is accepted with a ticket as
    // it is without one.
    for (const Case& c : {Case{"{\"status\":200,\"ticket\":\"T-1\"}", 0, "T-1"},
                          Case{"{\"status\":0,\"ticket\":\"\"}", 0, ""},
                          Case{"{\"status\":200,\"ticket\":5}", kBadMember, ""},
                          Case{"{\"status\":200,\"ticket\":null}", kBadMember, ""},
                          Case{"{\"status\":200}", kBadMember, ""}}) {
        TicketResponse response;
        EXPECT_EQ(CheckResponseFromPlatform(c.strText.c_str(), response), c.nExpected) << c.strText;
        EXPECT_EQ(response.strTicket, c.strTicket);
        EXPECT_EQ(response.strMessage, "");
    }
}

// The answer is parsed as UTF-8 and the texts the check hands out are then in the code page
// (UTF-8 here): a lone surrogate escape decodes to bytes that are no UTF-8 and is replaced
// like them; a NUL escape stays.
TEST_F(CheckMembersTest, HandedOutTextsAreConvertedAfterParsing) {
    PlatformResponse response;
    ASSERT_EQ(CheckResponseFromPlatform("{\"status\":200,\"message\":\"caf\\u00e9 x\\udc00 a\\u0000b\"}", response),
              0);
    EXPECT_EQ(response.strMessage, std::string("caf\xc3\xa9 x??? a\0b", 14));
    TicketResponse ticket;
    ASSERT_EQ(CheckResponseFromPlatform("{\"status\":200,\"ticket\":\"\\udc00\\u00e9\"}", ticket), 0);
    EXPECT_EQ(ticket.strTicket, "???\xc3\xa9");
}

namespace {

// The forms are overloads told apart by their arguments, so a table row cannot name one directly.
// The test's switch turns this value into the matching call.
enum class Form { kStatusOnly, kTicket, kData };

struct LineCase {
    const char* szName;
    Form form;
    std::string strText;
    int nExpected;
    std::string strLine;  // the one ERROR line expected; empty: no line at all
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.szName; }

class CheckLineTest : public ::testing::TestWithParam<LineCase> {};

// These texts serve both as input and inside the expected lines, because the check quotes the
// whole answer in its message. Sharing one constant keeps the two from drifting apart.
const std::string kHtml = "<html>oops</html>";
const std::string kStatusOnly = "{\"status\":200}";
const std::string k401 = "{\"status\":401,\"message\":\"no\"}";
const std::string kNoStatus = "{\"message\":\"m\"}";
const std::string kDataNumber = "{\"status\":200,\"message\":\"m\",\"data\":5}";

}  // namespace

TEST_P(CheckLineTest, WritesTheFailureLine) {
    const LineCase& c = GetParam();
    LogCapture& capture = LogCapture::Instance();
    int nResult = -1;
    TicketResponse ticket;
    PlatformResponse data;
    switch (c.form) {
        case Form::kStatusOnly: nResult = CheckResponseFromPlatform(c.strText.c_str()); break;
        case Form::kTicket: nResult = CheckResponseFromPlatform(c.strText.c_str(), ticket); break;
        case Form::kData: nResult = CheckResponseFromPlatform(c.strText.c_str(), data); break;
    }
    EXPECT_EQ(nResult, c.nExpected);
    const std::vector<LogLine> vecLines = capture.Lines();
    // Silence is checked as strictly as a message is: a line of lower severity would fail the case
    // too.
    if (c.strLine.empty()) {
        EXPECT_TRUE(vecLines.empty()) << capture.Dump();
        return;
    }
    // Exactly one line is expected, so a failure reported at two levels of the check would be
    // caught. The assertion also protects the vecLines[0] reads that follow.
    ASSERT_EQ(vecLines.size(), 1u) << capture.Dump();
    EXPECT_EQ(vecLines[0].strSeverity, "ERROR");
    EXPECT_EQ(vecLines[0].strFunction, "CheckResponseFromPlatform");
    EXPECT_EQ(vecLines[0].strMessage, c.strLine);
}

// The messages are compared in full, so the spelling "Reponse" and the space after the nRet number
// or the quoted answer are part of what is expected. The forms differ on purpose here: a parse
// failure is logged by the first two and passes silently in the third. For {"status":200} the
// ticket form reports the ticket, while the data form reports message, the first member it tests.
INSTANTIATE_TEST_SUITE_P(
    Lines, CheckLineTest,
    ::testing::Values(
        LineCase{"ParseFailureStatusOnly", Form::kStatusOnly, kHtml, kBadResponse,
                 "Parse Platform Reponse Failed! szInfo = " + kHtml},
        LineCase{"ParseFailureTicket", Form::kTicket, kHtml, kBadResponse,
                 "Parse Platform Reponse Failed! szInfo = " + kHtml},
        LineCase{"ParseFailureDataWritesNothing", Form::kData, kHtml, kBadResponse, ""},
        LineCase{"RefusedStatus", Form::kData, k401, 40401,
                 "Check Platform Response failed,szInfo = " + k401 + ", nRet = 40401 "},
        LineCase{"MissingStatusStatusOnly", Form::kStatusOnly, kNoStatus, kBadResponse,
                 "Check Platform Response failed,szInfo = " + kNoStatus + ", nRet = 40001 "},
        LineCase{"MissingTicket", Form::kTicket, kStatusOnly, kBadMember,
                 "Parse ticket Platform Reponse Failed! szInfo = " + kStatusOnly},
        LineCase{"MissingMessage", Form::kData, kStatusOnly, kBadMember,
                 "Json Parser [message] Failed. szResp : " + kStatusOnly + " "},
        LineCase{"DataNumber", Form::kData, kDataNumber, kBadMember,
                 "Json Parser [data] Failed. szResp : " + kDataNumber + " "},
        LineCase{"AcceptedWritesNothing", Form::kStatusOnly, kStatusOnly, 0, ""}),
    [](const ::testing::TestParamInfo<LineCase>& param) { return std::string(param.param.szName); });
