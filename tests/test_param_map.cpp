// Form fields, their serialisation and escaping, the request paths, PostToPlatform and the
// response buffer guard.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "ParamMap.h"
#include "PlatformFixture.h"
#include "PostToPlatform.h"
#include "ResponseBufferGuard.h"

using namespace quorvane_test;

namespace {

using Field = std::pair<std::string, std::string>;

// Adds the fields in the order given, duplicates included, so the cases can test both sorting and
// repeated names. Going through c_str() means a text ends at its first zero byte.
ParamMap MapOf(const std::vector<Field>& vecFields) {
    ParamMap params;
    for (const auto& field : vecFields) params.AddParam(field.first.c_str(), field.second.c_str());
    return params;
}

// The order in vecAdded is part of the case: adding appKey, clientId, alias must still give a body
// that starts with alias.
struct BodyCase {
    const char* szName;
    std::vector<Field> vecAdded;  // in the order added
    std::string strBody;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BodyCase; without it a failure would print the struct's raw bytes.
void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.szName; }

class SerializeTest : public ::testing::TestWithParam<BodyCase> {};

}  // namespace

TEST_P(SerializeTest, GivesTheBody) { EXPECT_EQ(SerializeParams(MapOf(GetParam().vecAdded)), GetParam().strBody); }

// Names sort by unsigned byte value: B (0x42) comes before a (0x61), and 0xC3 after z (0x7A),
// which a signed comparison would reverse. In names and values &, =, + and % are escaped, so
// a&b=c+d becomes a%26b%3Dc%2Bd, while spaces, commas and bytes above 127 pass unchanged. A
// repeated name keeps its first value. The case names become test names, so they may hold only
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Bodies, SerializeTest,
    ::testing::Values(
        BodyCase{"AscendingByName", {{"appKey", "K"}, {"clientId", "C"}, {"alias", "A"}}, "alias=A&appKey=K&clientId=C"},
        BodyCase{"UpperCaseBeforeLowerCase", {{"b", "1"}, {"B", "2"}, {"a", "3"}}, "B=2&a=3&b=1"},
        BodyCase{"PrefixFirst", {{"ab", "1"}, {"a", "2"}}, "a=2&ab=1"},
        BodyCase{"BytesAbove127AfterAscii", {{"\xC3\xA9", "1"}, {"z", "2"}}, "z=2&\xC3\xA9=1"},
        BodyCase{"FirstValueKept", {{"clientId", "first"}, {"clientId", "second"}}, "clientId=first"},
        BodyCase{"Empty", {}, ""},
        BodyCase{"EmptyValue", {{"alias", ""}, {"appKey", "K"}}, "alias=&appKey=K"},
        BodyCase{"ReservedBytesEscaped", {{"alias", "a&b=c+d"}}, "alias=a%26b%3Dc%2Bd"},
        BodyCase{"PercentEscaped", {{"tags", "100%"}}, "tags=100%25"},
        BodyCase{"NameEscapedToo", {{"a=b", "&"}}, "a%3Db=%26"},
        BodyCase{"OtherBytesUnchanged", {{"tags", "a,b c\xE9\xFF?#/"}}, "tags=a,b c\xE9\xFF?#/"}),
    [](const ::testing::TestParamInfo<BodyCase>& param) { return std::string(param.param.szName); });

TEST(ParamMap, StringAndIntegerForms) {
    ParamMap params;
    params.AddParam("appKey", std::string("K"));
    params.AddParam("clientId", std::string());
    params.AddParam("clientType", 5);
    params.AddParam("n", -7);
    EXPECT_EQ(SerializeParams(params), "appKey=K&clientId=&clientType=5&n=-7");
}

// A refused field is a caller's fault: debug builds stop at the assertion, release builds
// leave the field out and go on.
TEST(ParamMap, RefusedFieldsAddNothing) {
    // The cast selects the text overload, which a bare nullptr would leave ambiguous. Among
    // integers 0 is refused, although -7 is accepted in the test above.
    const std::vector<std::function<void(ParamMap&)>> vecRefused = {
        [](ParamMap& p) { p.AddParam(nullptr, "v"); },
        [](ParamMap& p) { p.AddParam("name", static_cast<const char*>(nullptr)); },
        [](ParamMap& p) { p.AddParam(nullptr, std::string("v")); },
        [](ParamMap& p) { p.AddParam("clientType", 0); },
        [](ParamMap& p) { p.AddParam(nullptr, 5); },
    };
    for (const auto& fnAdd : vecRefused) {
        ParamMap params;
        params.AddParam("appKey", "K");
        // In a debug build the call runs in a child process that must die with this text, so
        // params here stays as it was. In a release build it runs in place, and the next check
        // shows that nothing was added.
        EXPECT_DEBUG_DEATH(fnAdd(params), "PushDataAccess");
        EXPECT_EQ(SerializeParams(params), "appKey=K");
    }
}

// Indexes 0 to 8 have a path; -1 and 9 are the nearest ones outside, and those give an empty
// string, not a null pointer.
TEST(GetPlatformPath, TableAndOutOfRange) {
    const std::vector<std::pair<int, std::string>> vecCases = {
        {0, "/v1"},          {1, "/v1/getClientId"}, {2, "/v1/setAlias"},    {3, "/v1/getAlias"},
        {4, "/v1/setTags"},  {5, "/v1/getTags"},     {6, "/v1/callback"},    {7, "/api/push/start"},
        {8, "/api/push/stop"}, {9, ""},              {10, ""},               {-1, ""},
        {INT_MIN, ""},       {INT_MAX, ""},
    };
    for (const auto& c : vecCases) EXPECT_EQ(GetPlatformPath(c.first), c.second) << "index " << c.first;
}

namespace {

class PostToPlatformTest : public PlatformTest {
protected:
    // Meant for one call per test: the reset forgets an earlier buffer, and TearDown frees only
    // the last one.
    int Post(int nPathIndex, const ParamMap& params, const std::string& strBaseUrl) {
        pResp = nullptr;
        nRespLen = 0;
        return PostToPlatform(nPathIndex, "K:S3cretValue", &params, &pResp, strBaseUrl.c_str(), &nRespLen);
    }
    // The response buffer belongs to the caller and comes from malloc; free accepts the null left
    // when a test received none.
    void TearDown() override { std::free(pResp); }

    char* pResp = nullptr;
    int nRespLen = 0;
};

}  // namespace

TEST_F(PostToPlatformTest, PostsTheFieldsToBaseUrlAndPath) {
    server->ScriptJson("/v1/setAlias", "{\"status\":200}");
    const ParamMap params = MapOf({{"appKey", "K"}, {"clientId", "C"}, {"alias", "a b"}});
    EXPECT_EQ(Post(kPathSetAlias, params, server->BaseUrl()), 0);
    ASSERT_NE(pResp, nullptr);
    EXPECT_STREQ(pResp, "{\"status\":200}");
    // The length leaves out the terminating zero that the string comparison above relies on.
    EXPECT_EQ(nRespLen, 14);
    const RecordedRequest request = OnlyRequestTo("/v1/setAlias");
    ExpectPlatformRequestShape(request, "K:S3cretValue");
    EXPECT_EQ(request.strBody, "alias=a b&appKey=K&clientId=C");
}

// Index 9 has no path, so the URL is the base URL unchanged, which HTTP requests as "/".
TEST_F(PostToPlatformTest, UnknownIndexPostsToTheBaseUrlAlone) {
    server->ScriptJson("/", "{}");
    EXPECT_EQ(Post(9, ParamMap(), server->BaseUrl()), 0);
    const RecordedRequest request = OnlyRequestTo("/");
    EXPECT_EQ(request.strBody, "");
}

TEST_F(PostToPlatformTest, EmptyBaseUrlIsRefusedByTheTransport) {
    EXPECT_EQ(Post(kPathGetClientId, ParamMap(), ""), 3);  // CURLE_URL_MALFORMAT
    // A failed transfer still hands out a buffer, an empty string, so callers must free it on
    // failure too.
    ASSERT_NE(pResp, nullptr);
    EXPECT_STREQ(pResp, "");
    EXPECT_TRUE(server->Requests().empty());
}

TEST_F(PostToPlatformTest, MissingArgumentsGive7) {
    const ParamMap params;
    // Never dereferenced; it shows that a refused call leaves the output alone and does not even
    // set it to null.
    char* pSentinel = reinterpret_cast<char*>(0x1);
    char* pOut = pSentinel;
    int nLen = 5;
    // Each of the four calls leaves out one argument: the fields, the base URL, the response
    // pointer, then the length pointer.
    EXPECT_EQ(PostToPlatform(1, "K:S", nullptr, &pOut, server->BaseUrl().c_str(), &nLen), 7);
    EXPECT_EQ(PostToPlatform(1, "K:S", &params, &pOut, nullptr, &nLen), 7);
    EXPECT_EQ(PostToPlatform(1, "K:S", &params, nullptr, server->BaseUrl().c_str(), &nLen), 7);
    EXPECT_EQ(PostToPlatform(1, "K:S", &params, &pOut, server->BaseUrl().c_str(), nullptr), 7);
    EXPECT_EQ(pOut, pSentinel);
    EXPECT_EQ(nLen, 5);
    EXPECT_TRUE(server->Requests().empty());
}

// The guard takes the address of the caller's pointer, which lets it set that variable to null as
// well as free the memory. The inner braces end the guard's life before the check.
TEST(ResponseBufferGuard, FreesAndNullsOnceAlsoAfterAnEarlyRelease) {
    char* pResp = static_cast<char*>(std::malloc(8));
    { ResponseBufferGuard guard(&pResp); }
    EXPECT_EQ(pResp, nullptr);

    pResp = static_cast<char*>(std::malloc(8));
    {
        ResponseBufferGuard guard(&pResp);
        guard.Release();
        EXPECT_EQ(pResp, nullptr);  // the guard's end then finds null and frees nothing twice
    }
}
