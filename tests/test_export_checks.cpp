// The argument and settings checks the six non-register platform exports share: a null
// argument (10001, no line), then missing settings (10002), then no client identifier
// (10003), each before anything is sent; the entry line of the alias and tag exports.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "PlatformFixture.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

struct ExportCase {
    const char* szExport;
    const char* szEntryName;  // operation name of the entry line; null: no entry line
    const char* szPath;
    std::function<int32_t()> fnValidCall;
    std::vector<std::function<int32_t()>> vecNullCalls;
};
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.szExport; }

char* pOut = nullptr;
int32_t nOutLen = 0;

class ExportCheckTest : public PlatformTest, public ::testing::WithParamInterface<ExportCase> {
protected:
    // The only line since the mark is this ERROR line of the export.
    void ExpectOnlyErrorLine(const std::string& strMessage) {
        const auto vecLines = NewLines();
        ASSERT_EQ(vecLines.size(), 1u) << log->Dump();
        EXPECT_EQ(vecLines[0].strSeverity, "ERROR");
        EXPECT_EQ(vecLines[0].strFunction, GetParam().szExport);
        EXPECT_EQ(vecLines[0].strMessage, strMessage);
    }
    void ExpectNothingSent() { EXPECT_TRUE(server->Requests().empty()); }
};

}  // namespace

TEST_P(ExportCheckTest, ChecksInOrderBeforeSending) {
    const ExportCase& c = GetParam();
    const std::string strNotInitialised = "AppKey | AppSecret | PlatformDomain are not initialized!";

    // Nothing initialised: a null argument is reported first, without a line.
    for (const auto& fnNullCall : c.vecNullCalls) EXPECT_EQ(fnNullCall(), QUORVANE_E_NULL_ARGUMENT);
    EXPECT_TRUE(NewLines().empty()) << log->Dump();

    // Then the settings, before the client identifier.
    EXPECT_EQ(c.fnValidCall(), QUORVANE_E_NOT_CONFIGURED);
    ExpectOnlyErrorLine(strNotInitialised);

    // Base URLs but no app key yet.
    Init();
    MarkLog();
    EXPECT_EQ(c.fnValidCall(), QUORVANE_E_NOT_CONFIGURED);
    ExpectOnlyErrorLine(strNotInitialised);

    // A failed registration stores key and secret but no client identifier.
    server->ScriptJson("/v1/getClientId", "{\"status\":401,\"message\":\"no\"}");
    EXPECT_EQ(Quorvane_register(kAppKey, kAppSecret), 40401);
    server->ClearRequests();
    MarkLog();
    EXPECT_EQ(c.fnValidCall(), QUORVANE_E_NOT_REGISTERED);
    ExpectOnlyErrorLine("clientId is empty,sdk not register!");
    ExpectNothingSent();

    // Registered: null arguments are still refused first, without a line or a request.
    ASSERT_NO_FATAL_FAILURE(Register());
    for (const auto& fnNullCall : c.vecNullCalls) EXPECT_EQ(fnNullCall(), QUORVANE_E_NULL_ARGUMENT);
    EXPECT_TRUE(NewLines().empty()) << log->Dump();
    ExpectNothingSent();

    // And the call goes out, with the entry line for the alias and tag exports only.
    server->ScriptJson(c.szPath, "{\"status\":200,\"message\":\"ok\",\"data\":[],\"ticket\":\"t\"}");
    c.fnValidCall();
    Quorvane_free(pOut);
    pOut = nullptr;
    EXPECT_EQ(server->RequestsTo(c.szPath).size(), 1u);
    const auto vecLines = NewLines();
    ASSERT_FALSE(vecLines.empty());
    if (c.szEntryName != nullptr) {
        EXPECT_EQ(vecLines[0].strSeverity, "INFO ");
        EXPECT_EQ(vecLines[0].strFunction, c.szExport);
        EXPECT_EQ(vecLines[0].strMessage, std::string(c.szEntryName) +
                                              ": strClientId = C, strAppKey = K, strAppSecret = ***, "
                                              "strPlatformDomain = " +
                                              server->BaseUrl());
    } else {
        for (const auto& line : vecLines) EXPECT_NE(line.strFunction, c.szExport) << line.strRaw;
    }
    EXPECT_FALSE(log->AnyLineContains(kAppSecret));
}

INSTANTIATE_TEST_SUITE_P(
    Exports, ExportCheckTest,
    ::testing::Values(
        ExportCase{"Quorvane_setAlias", "setAlias", "/v1/setAlias", [] { return Quorvane_setAlias("A"); },
                   {[] { return Quorvane_setAlias(nullptr); }}},
        ExportCase{"Quorvane_getAlias", "getAlias", "/v1/getAlias",
                   [] { return Quorvane_getAlias(&pOut, &nOutLen); },
                   {[] { return Quorvane_getAlias(nullptr, &nOutLen); }, [] { return Quorvane_getAlias(&pOut, nullptr); },
                    [] { return Quorvane_getAlias(nullptr, nullptr); }}},
        ExportCase{"Quorvane_setTags", "setTags", "/v1/setTags", [] { return Quorvane_setTags("a,b"); },
                   {[] { return Quorvane_setTags(nullptr); }}},
        ExportCase{"Quorvane_getTags", "getTags", "/v1/getTags",
                   [] { return Quorvane_getTags(&pOut, &nOutLen); },
                   {[] { return Quorvane_getTags(nullptr, &nOutLen); }, [] { return Quorvane_getTags(&pOut, nullptr); }}},
        ExportCase{"Quorvane_grantPrivate", nullptr, "/api/push/start",
                   [] { return Quorvane_grantPrivate("S", "U", &pOut, &nOutLen); },
                   {[] { return Quorvane_grantPrivate(nullptr, "U", &pOut, &nOutLen); },
                    [] { return Quorvane_grantPrivate("S", nullptr, &pOut, &nOutLen); },
                    [] { return Quorvane_grantPrivate("S", "U", nullptr, &nOutLen); },
                    [] { return Quorvane_grantPrivate("S", "U", &pOut, nullptr); }}},
        ExportCase{"Quorvane_revokePrivate", nullptr, "/api/push/stop",
                   [] { return Quorvane_revokePrivate("S", "U"); },
                   {[] { return Quorvane_revokePrivate(nullptr, "U"); }, [] { return Quorvane_revokePrivate("S", nullptr); }}}),
    [](const ::testing::TestParamInfo<ExportCase>& param) { return std::string(param.param.szExport); });
