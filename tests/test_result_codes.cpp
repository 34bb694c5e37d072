// What the result-code table of docs/result-codes.md says about codes that no other test
// reaches: each row here brings the situation about and checks the code and the line behind it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>

#include "FakeBroker.h"
#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "PlatformServer.h"
#include "TestPki.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

// Registers against this base URL; the platform's answer does not matter.
int32_t RegisterAt(const std::string& strBase) {
    EXPECT_EQ(Quorvane_init_ex(strBase.c_str(), strBase.c_str()), QUORVANE_OK);
    return Quorvane_register(kTestAppKey, kTestAppSecret);
}

struct CodeCase {
    const char* szName;
    std::function<int32_t()> fnProvoke;  // brings the situation about; returns the call's code
    int32_t nCode;
    const char* szLogText;  // a text some line holds
};

void PrintTo(const CodeCase& c, std::ostream* os) { *os << c.szName; }

const CodeCase kCases[] = {
    // 60035: TLS spoken to a server that answers in plain HTTP.
    {"PlatformWithoutTls",
     [] {
         UseTestCaBundle();
         PlatformServer plain(ServerCert::None);
         std::string strBase = plain.BaseUrl();
         strBase.replace(0, 4, "https");
         return RegisterAt(strBase);
     },
     QUORVANE_E_TRANSPORT_BASE + 35, "SyncRequest error:35"},
    // 60077: the CA bundle cannot be read.
    {"UnreadableCaBundle",
     [] {
         setenv("QUORVANE_CA_BUNDLE", "/nonexistent/quorvane-ca.pem", 1);
         PlatformServer server;
         return RegisterAt(server.BaseUrl());
     },
     QUORVANE_E_TRANSPORT_BASE + 77, "SyncRequest error:77"},
    // 60028: a server that accepts the connection and never answers; the 30 s limit ends it.
    {"SilentPlatform",
     [] {
         UseTestCaBundle();
         FakeBroker silent(false);
         return RegisterAt("https://127.0.0.1:" + silent.Uri().substr(silent.Uri().rfind(':') + 1));
     },
     QUORVANE_E_TRANSPORT_BASE + 28, "SyncRequest error:28"},
    // 60005: a proxy setting that is no proxy URL; nothing is sent, and the line masks the
    // whole user part.
    {"UnreadableProxySetting",
     [] {
         UseTestCaBundle();
         setenv("QUORVANE_PROXY", "http://u:p@ss@127.0.0.1:99999", 1);
         PlatformServer server;
         const int32_t nCode = RegisterAt(server.BaseUrl());
         EXPECT_TRUE(server.Requests().empty());
         return nCode;
     },
     QUORVANE_E_TRANSPORT_BASE + 5,
     "QUORVANE_PROXY \"http://***@127.0.0.1:99999\" is not a proxy URL the platform calls can use: the port is "
     "not a number from 1 to 65535"},
    // 20003: the connection is down.
    {"PublishWhileDisconnected",
     [] {
         UseTestCaBundle();
         MosquittoBroker broker;
         SetRegistration(broker.TlsUri());
         const ClientCallbacks callbacks{nullptr, nullptr, nullptr};
         EXPECT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK);
         EXPECT_EQ(Quorvane_disconnect(), QUORVANE_OK);
         const int32_t nCode = Quorvane_publish("/codes/t", 1, "x", 1);
         Quorvane_destroy();
         return nCode;
     },
     QUORVANE_E_MQTT_BASE + 3, "Failed to publish message, return code -3"},
    // 20014: a scheme the MQTT library does not know, let through by the plaintext setting.
    {"SchemeTheMqttLibraryDoesNotKnow",
     [] {
         setenv("QUORVANE_ALLOW_PLAINTEXT", "1", 1);
         SetRegistration("bogus://127.0.0.1:1883");
         const int32_t nCode = Quorvane_create();
         Quorvane_destroy();
         return nCode;
     },
     QUORVANE_E_MQTT_BASE + 14, "createMQTTClient failed, rc = 20014"},
};

class ResultCodes : public ::testing::TestWithParam<CodeCase> {
protected:
    void SetUp() override { LogCapture::Instance(); }
    void TearDown() override { Quorvane_finish(); }
};

}  // namespace

TEST_P(ResultCodes, SituationGivesTheDocumentedCode) {
    const CodeCase& c = GetParam();
    EXPECT_EQ(c.fnProvoke(), c.nCode) << LogCapture::Instance().Dump();
    EXPECT_TRUE(LogCapture::Instance().AnyLineContains(c.szLogText)) << LogCapture::Instance().Dump();
}

INSTANTIATE_TEST_SUITE_P(Table, ResultCodes, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CodeCase>& testInfo) { return testInfo.param.szName; });
