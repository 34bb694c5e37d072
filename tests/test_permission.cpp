// Quorvane_grantPrivate and Quorvane_revokePrivate: the push API on its own server, after a
// registration on the client API's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "PlatformFixture.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

const char* const kGrantPath = "/api/push/start";
const char* const kRevokePath = "/api/push/stop";
// The tests append the expected code, so a refusal with 40401 has to end in "rc = 40401".
const char* const kGrantFailed = "Grant Permission To Subscribe Private Message Failed! rc = ";
const char* const kRevokeFailed = "Revoke Permission To Subscribe Private Message Failed! rc = ";

// Uses two servers, so that a request sent to the wrong API is noticed: the base class's server
// answers the registration, push the permission calls.
class PermissionTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        push.reset(new PlatformServer());
        // Both servers must be running by now, as their URLs are passed here, and the registration
        // that follows uses this configuration.
        Init(server->BaseUrl(), push->BaseUrl());
        Register();
    }

    // The one request the push server got.
    RecordedRequest OnlyPushRequest(const std::string& strPath) const {
        const auto vecAll = push->Requests();
        EXPECT_EQ(vecAll.size(), 1u);
        EXPECT_TRUE(server->Requests().empty());  // nothing to the client API
        // The checks above do not stop the test, so an empty list must not be indexed. The blank
        // request returned instead makes the caller's comparisons fail.
        if (vecAll.empty()) return RecordedRequest();
        EXPECT_EQ(vecAll[0].strPath, strPath);
        return vecAll[0];
    }

    std::unique_ptr<PlatformServer> push;
    char* pTicket = reinterpret_cast<char*>(0x1);  // sentinel: not written
    int32_t nTicketLen = -77;
};

}  // namespace

// The caller owns the ticket and gives it back through Quorvane_free, and the secret sent along
// with the request must not show up in the log.
TEST_F(PermissionTest, GrantSendsSessionUserTokenAndClientType) {
    push->ScriptJson(kGrantPath, "{\"status\":200,\"ticket\":\"T-42\"}");
    ASSERT_EQ(Quorvane_grantPrivate("S1", "U1", &pTicket, &nTicketLen), QUORVANE_OK) << log->Dump();

    const RecordedRequest request = OnlyPushRequest(kGrantPath);
    ExpectPlatformRequestShape(request, std::string(kAppKey) + ":" + kAppSecret);
    // The fields are in order of name, which puts token between sessionId and username.
    EXPECT_EQ(request.strBody, "appKey=K&clientId=C&clientType=5&sessionId=S1&token=907215&username=U1");
    // Five bytes are compared to include the terminating zero, while the reported length is 4
    // without it.
    EXPECT_EQ(std::string(pTicket, 5), std::string("T-42\0", 5));
    EXPECT_EQ(nTicketLen, 4);
    Quorvane_free(pTicket);
    for (const auto& line : NewLines()) {
        // The severity is padded to the width of ERROR, hence the trailing space.
        EXPECT_EQ(line.strSeverity, "INFO ") << line.strRaw;
        EXPECT_NE(line.strFunction, "Quorvane_grantPrivate") << line.strRaw;  // no entry line
    }
    EXPECT_FALSE(log->AnyLineContains(kAppSecret));
}

TEST_F(PermissionTest, RevokeSendsNoToken) {
    push->ScriptJson(kRevokePath, "{\"status\":200}");
    EXPECT_EQ(Quorvane_revokePrivate("S1", "U1"), QUORVANE_OK) << log->Dump();
    const RecordedRequest request = OnlyPushRequest(kRevokePath);
    ExpectPlatformRequestShape(request, std::string(kAppKey) + ":" + kAppSecret);
    EXPECT_EQ(request.strBody, "appKey=K&clientId=C&clientType=5&sessionId=S1&username=U1");
}

// An empty session identifier is sent as an empty field and not refused. Unescaped, the user name
// u=1&x would reach the server as a user u=1 and a separate field x.
TEST_F(PermissionTest, EmptyAndReservedTextsAreSentAsGiven) {
    push->ScriptJson(kRevokePath, "{\"status\":200}");
    EXPECT_EQ(Quorvane_revokePrivate("", "u=1&x"), QUORVANE_OK);
    EXPECT_EQ(OnlyPushRequest(kRevokePath).strBody, "appKey=K&clientId=C&clientType=5&sessionId=&username=u%3D1%26x");
}

// A status of 200 or 0 succeeds, also when written as a string, but the ticket must then be a
// string, which may be empty; otherwise the result is 40002. Another status is added to 40000, so
// 401 gives 40401, and an answer that is not JSON gives 40001.
TEST_F(PermissionTest, GrantResults) {
    struct Case {
        std::string strAnswer;
        int nExpected;
        std::string strTicket;
    };
    for (const Case& c : {Case{"{\"status\":200,\"ticket\":\"\"}", 0, ""},
                          Case{"{\"status\":\"0\",\"ticket\":\"abc\"}", 0, "abc"},
                          Case{"{\"status\":200}", 40002, ""}, Case{"{\"status\":200,\"ticket\":7}", 40002, ""},
                          Case{"{\"status\":401,\"ticket\":\"t\"}", 40401, ""}, Case{"<html/>", 40001, ""}}) {
        push->ScriptJson(kGrantPath, c.strAnswer);
        // Marks the log so that NewLines() below returns only the lines of this case.
        MarkLog();
        char* pOut = reinterpret_cast<char*>(0x1);
        int32_t nLen = -77;
        EXPECT_EQ(Quorvane_grantPrivate("S", "U", &pOut, &nLen), c.nExpected) << c.strAnswer;
        if (c.nExpected == 0) {
            // Stops the test before the next line would read from address 1.
            ASSERT_NE(pOut, reinterpret_cast<char*>(0x1));
            EXPECT_EQ(std::string(pOut, c.strTicket.size() + 1), c.strTicket + '\0');
            EXPECT_EQ(nLen, static_cast<int32_t>(c.strTicket.size()));
            Quorvane_free(pOut);
        } else {
            // On failure neither output is written, so an application must not read or free them
            // then.
            EXPECT_EQ(pOut, reinterpret_cast<char*>(0x1));
            EXPECT_EQ(nLen, -77);
            const auto vecLines = NewLines();
            // Has to stop the test when it fails, since the lines below index the last two
            // entries.
            ASSERT_GE(vecLines.size(), 2u);
            // The check's line, then the export's with the same code.
            EXPECT_EQ(vecLines[vecLines.size() - 2].strFunction, "CheckResponseFromPlatform");
            EXPECT_EQ(vecLines.back().strFunction, "Quorvane_grantPrivate");
            EXPECT_EQ(vecLines.back().strMessage, kGrantFailed + std::to_string(c.nExpected));
        }
    }
}

// Revoking needs only the status: a ticket of the wrong type is ignored. A missing status, an
// array and an empty answer all give 40001.
TEST_F(PermissionTest, RevokeResults) {
    struct Case {
        std::string strAnswer;
        int nExpected;
    };
    for (const Case& c : {Case{"{\"status\":200}", 0}, Case{"{\"status\":0,\"ticket\":5}", 0},
                          Case{"{\"status\":401}", 40401}, Case{"{\"message\":\"m\"}", 40001},
                          Case{"[200]", 40001}, Case{"", 40001}}) {
        push->ScriptJson(kRevokePath, c.strAnswer);
        MarkLog();
        EXPECT_EQ(Quorvane_revokePrivate("S", "U"), c.nExpected) << c.strAnswer;
        if (c.nExpected != 0) {
            EXPECT_TRUE(log->Has("ERROR", "Quorvane_revokePrivate", kRevokeFailed + std::to_string(c.nExpected)))
                << log->Dump();
        } else {
            // A successful call may write INFO lines but no errors.
            for (const auto& line : NewLines()) EXPECT_EQ(line.strSeverity, "INFO ") << line.strRaw;
        }
    }
}

// Runs on the base fixture because PermissionTest would already have configured a push URL. An
// empty one blocks only grant and revoke; registration and alias use the other URL.
TEST_F(PlatformTest, EmptyPushUrlRefusesPermissionButNotAlias) {
    Init(server->BaseUrl(), "");
    // A fatal failure inside a helper leaves only the helper, so this wrapper is needed to end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(Register());
    server->ScriptJson("/v1/setAlias", "{\"status\":200,\"message\":\"ok\"}");
    char* pOut = nullptr;
    int32_t nLen = 0;
    EXPECT_EQ(Quorvane_grantPrivate("S", "U", &pOut, &nLen), QUORVANE_E_NOT_CONFIGURED);
    EXPECT_EQ(Quorvane_revokePrivate("S", "U"), QUORVANE_E_NOT_CONFIGURED);
    EXPECT_EQ(Quorvane_setAlias("A"), QUORVANE_OK);
    for (const char* szExport : {"Quorvane_grantPrivate", "Quorvane_revokePrivate"}) {
        EXPECT_TRUE(log->Has("ERROR", szExport, "AppKey | AppSecret | PlatformDomain are not initialized!"));
    }
}

// Session identifier and user name go out in UTF-8 whatever the application's code page.
class PermissionLatin1Test : public PermissionTest {
protected:
    void SetUp() override {
        // Must come before the base SetUp, which already calls into the library to configure and
        // register.
        setenv("QUORVANE_CODE_PAGE", "ISO-8859-1", 1);  // before the library first reads it
        PermissionTest::SetUp();
    }
};

// In ISO-8859-1 the byte E9 is é and FC is ü; in UTF-8 they become C3 A9 and C3 BC. These bytes
// are sent as they are, without percent escapes.
TEST_F(PermissionLatin1Test, SessionAndUserAreSentInUtf8) {
    push->ScriptJson(kGrantPath, "{\"status\":200,\"ticket\":\"T\"}");
    ASSERT_EQ(Quorvane_grantPrivate("s\xe9", "J\xfcrgen", &pTicket, &nTicketLen), QUORVANE_OK) << log->Dump();
    Quorvane_free(pTicket);
    EXPECT_EQ(OnlyPushRequest(kGrantPath).strBody,
              "appKey=K&clientId=C&clientType=5&sessionId=s\xc3\xa9&token=907215&username=J\xc3\xbcrgen");
    // OnlyPushRequest expects exactly one request, so the grant's has to be forgotten before the
    // revoke.
    push->ClearRequests();
    push->ScriptJson(kRevokePath, "{\"status\":200}");
    ASSERT_EQ(Quorvane_revokePrivate("s\xe9", "J\xfcrgen"), QUORVANE_OK) << log->Dump();
    EXPECT_EQ(OnlyPushRequest(kRevokePath).strBody,
              "appKey=K&clientId=C&clientType=5&sessionId=s\xc3\xa9&username=J\xc3\xbcrgen");
}
