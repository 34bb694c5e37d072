// Quorvane_register against the real HTTPS test server, and the transport failures of every
// platform export.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "ClientInfo.h"
#include "PlatformFixture.h"
#include "SdkContext.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

const char* const kPath = "/v1/getClientId";

std::string Answer(const std::string& strData) {
    return "{\"status\":200,\"message\":\"ok\"" + (strData.empty() ? std::string() : ",\"data\":" + strData) + "}";
}

class RegisterTest : public PlatformTest {
protected:
    std::string RegisterLine(const std::string& strPreviousClientId) const {
        return "register: strAppKey = K, strAppSecret = ***, strPlatformDomain = " + server->BaseUrl() +
               ", ClientId = " + strPreviousClientId;
    }
};

}  // namespace

TEST_F(RegisterTest, SendsTheIdentityAndStoresClientIdAndBrokerUri) {
    Init();
    server->ScriptRegistration("client-1", "mqtts://broker.test:8883");
    ASSERT_EQ(Quorvane_register(kAppKey, kAppSecret), QUORVANE_OK) << log->Dump();

    const RecordedRequest request = OnlyRequestTo(kPath);
    ExpectPlatformRequestShape(request, std::string(kAppKey) + ":" + kAppSecret);
    const std::string strMac = PublicGetHDSign();
    EXPECT_EQ(request.strBody, "appKey=K&clientType=5&mac=" + strMac + "&token=907215&version=v1.3.0");

    const SdkContext& context = GetSdkContext();
    EXPECT_EQ(context.strAppKey, kAppKey);
    EXPECT_EQ(context.strAppSecret, kAppSecret);
    EXPECT_EQ(context.strClientId, "client-1");
    EXPECT_EQ(context.strServerURI, "mqtts://broker.test:8883");

    EXPECT_TRUE(log->Has("INFO", "Quorvane_register", RegisterLine(""))) << log->Dump();
    EXPECT_TRUE(log->Has("INFO", "Quorvane_register",
                         "GetClientIdAndMQTTInfoFromPlatform, ClientId = client-1, mqtt-server = mqtts://broker.test:8883"));
    EXPECT_FALSE(log->AnyLineContains(kAppSecret));
}

TEST_F(RegisterTest, SecondRegistrationReplacesBothAndSendsTheSameSignature) {
    Init();
    server->ScriptRegistration("client-1", "mqtts://a:1");
    ASSERT_EQ(Quorvane_register(kAppKey, kAppSecret), QUORVANE_OK);
    server->ScriptRegistration("client-2", "mqtts://b:2");
    ASSERT_EQ(Quorvane_register(kAppKey, kAppSecret), QUORVANE_OK);

    EXPECT_EQ(GetSdkContext().strClientId, "client-2");
    EXPECT_EQ(GetSdkContext().strServerURI, "mqtts://b:2");
    const auto vecRequests = server->RequestsTo(kPath);
    ASSERT_EQ(vecRequests.size(), 2u);
    EXPECT_EQ(vecRequests[0].strBody, vecRequests[1].strBody);
    EXPECT_TRUE(log->Has("INFO", "Quorvane_register", RegisterLine("client-1"))) << log->Dump();
}

TEST_F(RegisterTest, TokenSettingIsSentEscaped) {
    setenv("QUORVANE_CLIENT_TOKEN", "t&k=1+%", 1);
    Init();
    server->ScriptRegistration("c", "mqtts://a:1");
    ASSERT_EQ(Quorvane_register("a&b", kAppSecret), QUORVANE_OK);
    const RecordedRequest request = OnlyRequestTo(kPath);
    EXPECT_EQ(request.strBody,
              "appKey=a%26b&clientType=5&mac=" + PublicGetHDSign() + "&token=t%26k%3D1%2B%25&version=v1.3.0");
    ExpectPlatformRequestShape(request, std::string("a&b:") + kAppSecret);
}

// An instance with a device signature of its own registers as another device.
TEST_F(RegisterTest, OwnDeviceSignatureIsSentAsTheMacField) {
    setenv("QUORVANE_DEVICE_SIGNATURE", "fleet&7", 1);
    Init();
    server->ScriptRegistration("c", "mqtts://a:1");
    ASSERT_EQ(Quorvane_register(kAppKey, kAppSecret), QUORVANE_OK);
    EXPECT_EQ(OnlyRequestTo(kPath).strBody, "appKey=K&clientType=5&mac=fleet%267&token=907215&version=v1.3.0");
}

TEST_F(RegisterTest, LongKeyAndSecretAreSentWhole) {
    const std::string strKey(90, 'k');
    const std::string strSecret(90, 's');
    Init();
    server->ScriptRegistration("c", "mqtts://a:1");
    ASSERT_EQ(Quorvane_register(strKey.c_str(), strSecret.c_str()), QUORVANE_OK);
    ExpectPlatformRequestShape(OnlyRequestTo(kPath), strKey + ":" + strSecret);
    EXPECT_FALSE(log->AnyLineContains(strSecret));
}

TEST_F(RegisterTest, NullArgumentsChangeNothing) {
    Init();
    MarkLog();
    EXPECT_EQ(Quorvane_register(nullptr, kAppSecret), QUORVANE_E_NULL_ARGUMENT);
    EXPECT_EQ(Quorvane_register(kAppKey, nullptr), QUORVANE_E_NULL_ARGUMENT);
    EXPECT_EQ(GetSdkContext().strAppKey, "");
    EXPECT_EQ(GetSdkContext().strAppSecret, "");
    EXPECT_TRUE(server->Requests().empty());
    EXPECT_TRUE(NewLines().empty()) << log->Dump();
}

// Failures keep the identifier and URI of the earlier registration, store the new key and
// secret, and write the reason's line followed by the export's.
namespace {

struct FailureCase {
    const char* szName;
    ScriptedAnswer answer;
    int nExpected;
    std::string strFunction;  // the reason's line; empty: none besides the export's
    std::string strMessage;
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.szName; }

ScriptedAnswer Json200(const std::string& strBody) { return {200, strBody, "application/json"}; }

class RegisterFailureTest : public RegisterTest, public ::testing::WithParamInterface<FailureCase> {};

}  // namespace

TEST_P(RegisterFailureTest, KeepsTheEarlierRegistration) {
    const FailureCase& c = GetParam();
    InitAndRegister();
    server->Script(kPath, c.answer);

    EXPECT_EQ(Quorvane_register("K2", "S2"), c.nExpected);
    const SdkContext& context = GetSdkContext();
    EXPECT_EQ(context.strAppKey, "K2");
    EXPECT_EQ(context.strAppSecret, "S2");
    EXPECT_EQ(context.strClientId, kClientId);
    EXPECT_EQ(context.strServerURI, kMqttsUri);
    if (!c.strFunction.empty()) {
        EXPECT_TRUE(log->Has("ERROR", c.strFunction, c.strMessage)) << log->Dump();
    }
    const auto vecLines = NewLines();
    ASSERT_FALSE(vecLines.empty());
    EXPECT_EQ(vecLines.back().strSeverity, "ERROR");
    EXPECT_EQ(vecLines.back().strFunction, "Quorvane_register");
    EXPECT_EQ(vecLines.back().strMessage, "Get ClientId And MQTT ServerInfo Failed!");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RegisterFailureTest,
    ::testing::Values(
        FailureCase{"ClientIdNumber", Json200(Answer("{\"clientId\":5,\"mqtts\":\"m\"}")), 40002,
                    "ParseClientIdFromPlatform", "Json Parser [clientId] Failed, jvData Not String!"},
        FailureCase{"DataNull", Json200(Answer("null")), 40002, "ParseClientIdFromPlatform",
                    "Json Parser [clientId] Failed, jvData Not String!"},
        FailureCase{"DataAbsent", Json200(Answer("")), 40002, "ParseClientIdFromPlatform",
                    "Json Parser [clientId] Failed, jvData Not String!"},
        FailureCase{"DataString", Json200(Answer("\"x\"")), 40002, "ParseClientIdFromPlatform",
                    "ParseClientIdFromPlatform Data Not Object, Type = 4"},
        FailureCase{"DataArray", Json200(Answer("[]")), 40002, "ParseClientIdFromPlatform",
                    "ParseClientIdFromPlatform Data Not Object, Type = 6"},
        FailureCase{"MqttsAbsent", Json200(Answer("{\"clientId\":\"new\"}")), 40002, "ParseMQTTServerInfoFromPlatform",
                    "Json Parser [mqtts] Failed. jvData Not String!"},
        FailureCase{"MqttsNumber", Json200(Answer("{\"clientId\":\"new\",\"mqtts\":1}")), 40002,
                    "ParseMQTTServerInfoFromPlatform", "Json Parser [mqtts] Failed. jvData Not String!"},
        FailureCase{"Status401", Json200("{\"status\":401,\"message\":\"denied\"}"), 40401, "CheckResponseFromPlatform",
                    "Check Platform Response failed,szInfo = {\"status\":401,\"message\":\"denied\"}, nRet = 40401 "},
        FailureCase{"MessageAbsent", Json200("{\"status\":200}"), 40002, "CheckResponseFromPlatform",
                    "Json Parser [message] Failed. szResp : {\"status\":200} "},
        // Without a status the HTTP status decides: a gateway's refusal is no registration.
        FailureCase{"NoStatusHttp503", {503, "{\"message\":\"Service unavailable\"}", "application/json"}, 40503,
                    "CheckResponseFromPlatform",
                    "Platform answer without a status, HTTP status 503, szInfo = {\"message\":\"Service "
                    "unavailable\"}, nRet = 40503"},
        FailureCase{"Html500", {500, "<html>Internal</html>", "text/html"}, 40001, "", ""},
        FailureCase{"Html404", {404, "<html>Not here</html>", "text/html"}, 40001, "", ""},
        FailureCase{"EmptyBody", {200, "", "application/json"}, 40001, "", ""}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.szName); });

// Transport failures: 60000 + libcurl's code, the operation's line, then the export's.
namespace {

enum class Target {
    kNothingListens,
    kRogueCertificate,
    kOtherHostCertificate,
    kNotInitialised,
    kRedirectToPlainHttp,
    kRedirectLoop,
    kEndlessAnswer,
};

struct TransportCase {
    const char* szName;
    Target target;
    int nExpected;
    const char* szReason;  // part of the line that follows "SyncRequest error:%d"
};
void PrintTo(const TransportCase& c, std::ostream* os) { *os << c.szName; }

class RegisterTransportTest : public RegisterTest, public ::testing::WithParamInterface<TransportCase> {};

}  // namespace

TEST_P(RegisterTransportTest, GivesTheTransportCode) {
    const TransportCase& c = GetParam();
    std::unique_ptr<PlatformServer> pTarget;
    switch (c.target) {
        case Target::kNothingListens:
            Init("https://127.0.0.1:" + std::to_string(UnusedLoopbackPort()), "");
            break;
        case Target::kRogueCertificate:
        case Target::kOtherHostCertificate:
            pTarget.reset(new PlatformServer(c.target == Target::kRogueCertificate ? ServerCert::Rogue
                                                                                     : ServerCert::OtherHost));
            pTarget->ScriptRegistration("c", "mqtts://a:1");
            Init(pTarget->BaseUrl(), "");
            break;
        case Target::kNotInitialised:
            break;  // the URL is the bare path
        case Target::kRedirectToPlainHttp:
            server->ScriptRedirect(kPath, "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + kPath);
            Init();
            break;
        case Target::kRedirectLoop:
            server->ScriptRedirect(kPath, server->BaseUrl() + kPath);
            Init();
            break;
        case Target::kEndlessAnswer:
            // Far more than any answer may hold; the transfer ends at the limit.
            server->Script(kPath, {200, std::string(20 * 1024 * 1024, ' '), "application/json"});
            Init();
            break;
    }

    EXPECT_EQ(Quorvane_register(kAppKey, kAppSecret), c.nExpected);
    EXPECT_EQ(GetSdkContext().strAppKey, kAppKey);
    EXPECT_EQ(GetSdkContext().strClientId, "");
    EXPECT_EQ(GetSdkContext().strServerURI, "");
    if (pTarget) {
        EXPECT_TRUE(pTarget->Requests().empty());
    }
    if (c.target == Target::kRedirectLoop) {
        EXPECT_EQ(server->RequestsTo(kPath).size(), 6u);  // the first and five redirects, no more
    }
    // "SyncRequest error:%d", libcurl's reason in words, then the export's line.
    const std::string strCode = std::to_string(c.nExpected - 60000);
    std::vector<LogLine> vecErrors;
    for (const LogLine& line : NewLines()) {
        const bool bOurs =
            line.strFunction == "GetClientIdAndMQTTInfoFromPlatform" || line.strFunction == "Quorvane_register";
        if (line.strSeverity == "ERROR" && bOurs) vecErrors.push_back(line);
    }
    ASSERT_EQ(vecErrors.size(), 3u) << log->Dump();
    EXPECT_EQ(vecErrors[0].strFunction, "GetClientIdAndMQTTInfoFromPlatform");
    EXPECT_EQ(vecErrors[0].strMessage, "SyncRequest error:" + strCode);
    EXPECT_EQ(vecErrors[1].strFunction, "GetClientIdAndMQTTInfoFromPlatform");
    EXPECT_NE(vecErrors[1].strMessage.find(c.szReason), std::string::npos) << vecErrors[1].strMessage;
    EXPECT_EQ(vecErrors[2].strFunction, "Quorvane_register");
    EXPECT_EQ(vecErrors[2].strMessage, "Get ClientId And MQTT ServerInfo Failed!");
    EXPECT_FALSE(log->AnyLineContains(kAppSecret));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RegisterTransportTest,
    ::testing::Values(
        TransportCase{"NothingListens", Target::kNothingListens, 60007, "Couldn't connect to server"},
        TransportCase{"CertificateOfAnotherCa", Target::kRogueCertificate, 60060,
                      "SSL certificate problem: unable to get local issuer certificate"},
        TransportCase{"CertificateForAnotherHost", Target::kOtherHostCertificate, 60060,
                      "no alternative certificate subject name matches target host name '127.0.0.1'"},
        TransportCase{"BeforeInitialisation", Target::kNotInitialised, 60003,
                      "URL using bad/illegal format or missing URL"},
        TransportCase{"RedirectToPlainHttp", Target::kRedirectToPlainHttp, 60001,
                      "Protocol \"http\" not supported or disabled in libcurl"},
        TransportCase{"RedirectLoop", Target::kRedirectLoop, QUORVANE_E_TOO_MANY_REDIRECTS,
                      "the platform redirected more than 5 times, which is taken for a redirect loop: "
                      "Maximum (5) redirects followed"},
        TransportCase{"EndlessAnswer", Target::kEndlessAnswer, 60023, "answer longer than 16777216 bytes"}),
    [](const ::testing::TestParamInfo<TransportCase>& param) { return std::string(param.param.szName); });

// The other platform exports, after a registration, with their server gone: each gives the
// transport code as register does, leaves its outputs as they were, and names its own
// operation in the lines (and itself, for the two that write an export line).
namespace {

struct Outputs {
    char* pText = reinterpret_cast<char*>(0x1);  // sentinel: not written
    int32_t nLen = -77;
};

struct ExportCase {
    const char* szName;
    int32_t (*fnCall)(Outputs&);
    const char* szOperation;
    const char* szExportLine;  // the export's own ERROR line, or null when it writes none
};
void PrintTo(const ExportCase& c, std::ostream* os) { *os << c.szName; }

class ServerGoneTest : public RegisterTest, public ::testing::WithParamInterface<ExportCase> {};

}  // namespace

TEST_P(ServerGoneTest, GivesTheTransportCodeLeavesTheOutputsAndNamesTheOperation) {
    const ExportCase& c = GetParam();
    InitAndRegister();
    server.reset();  // nothing listens on the client API's or the push API's URL any more
    Outputs outputs;
    EXPECT_EQ(c.fnCall(outputs), 60007);
    EXPECT_EQ(outputs.pText, reinterpret_cast<char*>(0x1));
    EXPECT_EQ(outputs.nLen, -77);

    std::vector<std::pair<std::string, std::string>> vecErrors;
    for (const LogLine& line : NewLines()) {
        if (line.strSeverity != "ERROR") continue;
        const bool bReason = line.strMessage.find("Couldn't connect to server") != std::string::npos;
        vecErrors.emplace_back(line.strFunction, bReason ? "<reason>" : line.strMessage);
    }
    std::vector<std::pair<std::string, std::string>> vecExpected = {{c.szOperation, "SyncRequest error:7"},
                                                                    {c.szOperation, "<reason>"}};
    if (c.szExportLine != nullptr) vecExpected.emplace_back(std::string("Quorvane_") + c.szName, c.szExportLine);
    EXPECT_EQ(vecErrors, vecExpected) << log->Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Exports, ServerGoneTest,
    ::testing::Values(
        ExportCase{"setAlias", [](Outputs&) { return Quorvane_setAlias("A"); }, "SetClientAliasOnPlatform", nullptr},
        ExportCase{"getAlias", [](Outputs& o) { return Quorvane_getAlias(&o.pText, &o.nLen); },
                   "GetClientAliasFromPlatform", nullptr},
        ExportCase{"setTags", [](Outputs&) { return Quorvane_setTags("T"); }, "SetClientTagsFromPlatform", nullptr},
        ExportCase{"getTags", [](Outputs& o) { return Quorvane_getTags(&o.pText, &o.nLen); },
                   "GetClientTagsFromPlatform", nullptr},
        ExportCase{"grantPrivate", [](Outputs& o) { return Quorvane_grantPrivate("S", "U", &o.pText, &o.nLen); },
                   "GrantPermissionToSubscribePrivateMessage",
                   "Grant Permission To Subscribe Private Message Failed! rc = 60007"},
        ExportCase{"revokePrivate", [](Outputs&) { return Quorvane_revokePrivate("S", "U"); },
                   "RevokePermissionToSubscribePrivateMessage",
                   "Revoke Permission To Subscribe Private Message Failed! rc = 60007"}),
    [](const ::testing::TestParamInfo<ExportCase>& param) { return std::string(param.param.szName); });

// Base URLs: only https:// carries credentials and texts; a trailing "/" is dropped.
TEST_F(RegisterTest, BaseUrlOtherThanHttpsIsRefusedAndNothingIsSent) {
    PlatformServer plain(ServerCert::None);
    plain.ScriptRegistration("c", "tcp://127.0.0.1:1883");
    server->ScriptRegistration("c", "mqtts://127.0.0.1:8883");
    const std::string strHostPort = "127.0.0.1:" + std::to_string(plain.Port());
    struct Case {
        std::string strBaseUrl;
        int nExpected;
    };
    const Case cases[] = {
        {"http://" + strHostPort, QUORVANE_E_NOT_CONFIGURED},
        {"HTTP://" + strHostPort, QUORVANE_E_NOT_CONFIGURED},
        {strHostPort, QUORVANE_E_NOT_CONFIGURED},  // libcurl would guess http://
        {"ftp://" + strHostPort, QUORVANE_E_NOT_CONFIGURED},
        {"HTTPS://127.0.0.1:" + std::to_string(server->Port()), QUORVANE_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.strBaseUrl);
        Init(c.strBaseUrl, c.strBaseUrl);
        MarkLog();
        EXPECT_EQ(Quorvane_register(kAppKey, kAppSecret), c.nExpected);
        if (c.nExpected != QUORVANE_OK) {
            EXPECT_TRUE(log->Has("ERROR", "GetClientIdAndMQTTInfoFromPlatform",
                                 "base URL must start with https:// (QUORVANE_ALLOW_HTTP=1 allows http:// for local "
                                 "emulators): " + c.strBaseUrl))
                << log->Dump();
            EXPECT_TRUE(log->Has("ERROR", "Quorvane_register", "Get ClientId And MQTT ServerInfo Failed!"));
        }
        Quorvane_finish();
    }
    EXPECT_TRUE(plain.Requests().empty());
    EXPECT_EQ(server->RequestsTo(kPath).size(), 1u);
}

TEST_F(RegisterTest, PlainHttpPushUrlRefusesThePermissionCalls) {
    PlatformServer plain(ServerCert::None);
    plain.ScriptJson("/api/push/start", "{\"status\":200,\"ticket\":\"t\"}");
    plain.ScriptJson("/api/push/stop", "{\"status\":200}");
    Init(server->BaseUrl(), plain.BaseUrl());
    Register();
    char* pTicket = nullptr;
    int32_t nLen = 0;
    EXPECT_EQ(Quorvane_grantPrivate("S", "U", &pTicket, &nLen), QUORVANE_E_NOT_CONFIGURED);
    EXPECT_EQ(Quorvane_revokePrivate("S", "U"), QUORVANE_E_NOT_CONFIGURED);
    EXPECT_EQ(pTicket, nullptr);
    EXPECT_TRUE(plain.Requests().empty());
    for (const char* szOperation :
         {"GrantPermissionToSubscribePrivateMessage", "RevokePermissionToSubscribePrivateMessage"}) {
        EXPECT_TRUE(log->Has("ERROR", szOperation,
                             "base URL must start with https:// (QUORVANE_ALLOW_HTTP=1 allows http:// for local "
                             "emulators): " + plain.BaseUrl()))
            << log->Dump();
    }
}

TEST_F(RegisterTest, AllowHttpSettingLetsPlainHttpThrough) {
    setenv("QUORVANE_ALLOW_HTTP", "1", 1);
    PlatformServer plain(ServerCert::None);
    plain.ScriptRegistration("plain-client", "tcp://127.0.0.1:1883");
    Init(plain.BaseUrl(), plain.BaseUrl());
    EXPECT_EQ(Quorvane_register(kAppKey, kAppSecret), QUORVANE_OK) << log->Dump();
    EXPECT_EQ(GetSdkContext().strClientId, "plain-client");
    const auto vecRequests = plain.RequestsTo(kPath);
    ASSERT_EQ(vecRequests.size(), 1u);
    ExpectPlatformRequestShape(vecRequests[0], std::string(kAppKey) + ":" + kAppSecret);
}

TEST_F(RegisterTest, OtherValuesOfAllowHttpKeepHttpsOnly) {
    setenv("QUORVANE_ALLOW_HTTP", "yes", 1);
    PlatformServer plain(ServerCert::None);
    plain.ScriptRegistration("plain-client", "tcp://127.0.0.1:1883");
    Init(plain.BaseUrl(), plain.BaseUrl());
    EXPECT_EQ(Quorvane_register(kAppKey, kAppSecret), QUORVANE_E_NOT_CONFIGURED);
    EXPECT_TRUE(plain.Requests().empty());
}

// Checked on the raw request line: some servers fold "//" into "/" before a handler runs.
TEST_F(RegisterTest, TrailingSlashOfTheBaseUrlIsDropped) {
    server->ScriptRegistration("c", "mqtts://127.0.0.1:8883");
    for (const char* szSuffix : {"/", "///"}) {
        SCOPED_TRACE(szSuffix);
        server->ClearRequests();
        Init(server->BaseUrl() + szSuffix, server->BaseUrl() + szSuffix);
        EXPECT_EQ(Quorvane_register(kAppKey, kAppSecret), QUORVANE_OK) << log->Dump();
        const RecordedRequest request = OnlyRequestTo(kPath);
        EXPECT_EQ(request.strTarget, kPath);
        Quorvane_finish();
    }
}
