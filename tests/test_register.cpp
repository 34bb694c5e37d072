// Quorvane_register against the real HTTPS test server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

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
        FailureCase{"Html500", {500, "<html>Internal</html>", "text/html"}, 40001, "", ""},
        FailureCase{"Html404", {404, "<html>Not here</html>", "text/html"}, 40001, "", ""},
        FailureCase{"EmptyBody", {200, "", "application/json"}, 40001, "", ""}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.szName); });

// Transport failures: 60000 + libcurl's code, the operation's line, then the export's.
namespace {

enum class Target { kNothingListens, kRogueCertificate, kOtherHostCertificate, kNotInitialised };

struct TransportCase {
    const char* szName;
    Target target;
    int nExpected;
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
    }

    EXPECT_EQ(Quorvane_register(kAppKey, kAppSecret), c.nExpected);
    EXPECT_EQ(GetSdkContext().strAppKey, kAppKey);
    EXPECT_EQ(GetSdkContext().strClientId, "");
    EXPECT_EQ(GetSdkContext().strServerURI, "");
    if (pTarget) {
        EXPECT_TRUE(pTarget->Requests().empty());
    }
    const std::string strCode = std::to_string(c.nExpected - 60000);
    EXPECT_TRUE(log->Has("ERROR", "GetClientIdAndMQTTInfoFromPlatform", "SyncRequest error:" + strCode))
        << log->Dump();
    EXPECT_TRUE(log->Has("ERROR", "Quorvane_register", "Get ClientId And MQTT ServerInfo Failed!"));
    EXPECT_FALSE(log->AnyLineContains(kAppSecret));
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RegisterTransportTest,
    ::testing::Values(TransportCase{"NothingListens", Target::kNothingListens, 60007},
                      TransportCase{"CertificateOfAnotherCa", Target::kRogueCertificate, 60060},
                      TransportCase{"CertificateForAnotherHost", Target::kOtherHostCertificate, 60060},
                      TransportCase{"BeforeInitialisation", Target::kNotInitialised, 60003}),
    [](const ::testing::TestParamInfo<TransportCase>& param) { return std::string(param.param.szName); });
