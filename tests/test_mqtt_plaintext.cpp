// The broker channel stays inside TLS: a broker URI without it (tcp://, ws://, no scheme at
// all, which the MQTT library reads as tcp://) would carry the app key and app secret in
// clear in CONNECT. Quorvane_create and Quorvane_connect_ex refuse it with 10002 and a line
// naming the scheme, and nothing reaches the broker; QUORVANE_ALLOW_PLAINTEXT=1 lets it
// through for local tests, and also lets the platform calls use http://.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "PlatformServer.h"
#include "TestPki.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

enum class Entry { Create, ConnectEx };

struct PlainCase {
    const char* szName;
    const char* szPrefix;  // put before "127.0.0.1:<plain port>"
    const char* szScheme;  // as the ERROR line names it
    Entry entry;
};

void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.szName; }

const PlainCase kPlainCases[] = {
    {"TcpByCreate", "tcp://", "tcp://", Entry::Create},
    {"TcpByConnectEx", "tcp://", "tcp://", Entry::ConnectEx},
    {"WsByCreate", "ws://", "ws://", Entry::Create},
    {"WsByConnectEx", "ws://", "ws://", Entry::ConnectEx},
    {"NoSchemeByConnectEx", "", "none (read as tcp://)", Entry::ConnectEx},
};

// mosquitto logs every TCP connection, its own readiness probe's included.
size_t ConnectionsSeen(const MosquittoBroker& broker) {
    const std::string strOutput = broker.Output();
    size_t nCount = 0;
    for (size_t nAt = 0; (nAt = strOutput.find("New connection from", nAt)) != std::string::npos; ++nAt) ++nCount;
    return nCount;
}

// The count before a call: the fixture's readiness probe is logged when mosquitto gets to it,
// which may be after the fixture has seen the port open, so wait (bounded) for that line first.
size_t ConnectionsBefore(const MosquittoBroker& broker) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ConnectionsSeen(broker) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ConnectionsSeen(broker);
}

std::string RefusalText(const std::string& strScheme) {
    return "broker URI scheme " + strScheme +
           " would send the app secret in clear: ssl://, mqtts:// or wss:// expected (QUORVANE_ALLOW_PLAINTEXT=1 "
           "allows it for local tests); nothing sent";
}

class PlaintextBroker : public ::testing::TestWithParam<PlainCase> {
protected:
    void SetUp() override { LogCapture::Instance(); }
    void TearDown() override {
        Quorvane_disconnect_ex();
        Quorvane_destroy();
    }
    MosquittoBroker broker;
    AppCallbacks app;
};

int32_t OpenChannel(Entry entry, AppCallbacks& app) {
    if (entry == Entry::Create) return Quorvane_create();
    const ClientCallbacks callbacks = app.Record();
    return Quorvane_connect_ex(&callbacks);
}

}  // namespace

TEST_P(PlaintextBroker, IsRefusedBeforeAnythingIsSent) {
    const PlainCase& c = GetParam();
    LogCapture& log = LogCapture::Instance();
    SetRegistration(c.szPrefix + std::string("127.0.0.1:") + std::to_string(broker.PlainPort()));
    const size_t nConnections = ConnectionsBefore(broker);
    EXPECT_EQ(OpenChannel(c.entry, app), QUORVANE_E_NOT_CONFIGURED) << log.Dump();
    EXPECT_TRUE(log.Has("ERROR", "Quorvane_create", RefusalText(c.szScheme))) << log.Dump();
    if (c.entry == Entry::ConnectEx) {
        EXPECT_TRUE(log.Has("ERROR", "Quorvane_connect_ex", "Quorvane Create Failed! rc = 10002")) << log.Dump();
    }
    // No client was made, and no connection reached the broker.
    EXPECT_EQ(ConnectionByte(), -1);
    EXPECT_EQ(Quorvane_connect(), QUORVANE_E_NO_CLIENT);
    EXPECT_EQ(ConnectionsSeen(broker), nConnections) << broker.Output();
}

INSTANTIATE_TEST_SUITE_P(Schemes, PlaintextBroker, ::testing::ValuesIn(kPlainCases),
                         [](const ::testing::TestParamInfo<PlainCase>& testInfo) { return testInfo.param.szName; });

// A registration since Quorvane_create may have named another broker; Quorvane_connect
// connects to the URI registered now, so it checks that one too.
TEST(PlaintextBrokerOnConnect, UriRegisteredAfterCreateIsCheckedAgain) {
    LogCapture& log = LogCapture::Instance();
    UseTestCaBundle();
    MosquittoBroker broker;
    SetRegistration(broker.TlsUri());
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK) << log.Dump();
    UpdateSdkContext([&](SdkContext& context) { context.strServerURI = broker.PlainUri(); });
    const size_t nConnections = ConnectionsBefore(broker);
    EXPECT_EQ(Quorvane_connect(), QUORVANE_E_NOT_CONFIGURED);
    EXPECT_TRUE(log.Has("ERROR", "Quorvane_connect", RefusalText("tcp://"))) << log.Dump();
    EXPECT_EQ(ConnectionsSeen(broker), nConnections) << broker.Output();
    Quorvane_destroy();
}

// QUORVANE_ALLOW_PLAINTEXT=1 lets both channels out of TLS: the broker over tcp:// and the
// platform over http://. Any other value keeps both refused.
TEST(PlaintextSetting, OneAllowsTcpBrokerAndHttpPlatform) {
    setenv("QUORVANE_ALLOW_PLAINTEXT", "1", 1);
    LogCapture& log = LogCapture::Instance();
    MosquittoBroker broker;
    PlatformServer plain(ServerCert::None);
    plain.ScriptRegistration("plain-client", broker.PlainUri());
    ASSERT_EQ(Quorvane_init_ex(plain.BaseUrl().c_str(), plain.BaseUrl().c_str()), QUORVANE_OK);
    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK) << log.Dump();
    AppCallbacks app;
    const ClientCallbacks callbacks = app.Record();
    EXPECT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << log.Dump();
    EXPECT_EQ(ConnectionByte(), 0);
    Quorvane_disconnect_ex();
    Quorvane_finish();
}

TEST(PlaintextSetting, OtherValuesKeepBothInsideTls) {
    setenv("QUORVANE_ALLOW_PLAINTEXT", "yes", 1);
    LogCapture& log = LogCapture::Instance();
    MosquittoBroker broker;
    PlatformServer plain(ServerCert::None);
    plain.ScriptRegistration("plain-client", broker.PlainUri());
    ASSERT_EQ(Quorvane_init_ex(plain.BaseUrl().c_str(), plain.BaseUrl().c_str()), QUORVANE_OK);
    EXPECT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_E_NOT_CONFIGURED);
    EXPECT_TRUE(plain.Requests().empty());
    SetRegistration(broker.PlainUri());
    AppCallbacks app;
    const ClientCallbacks callbacks = app.Record();
    const size_t nConnections = ConnectionsBefore(broker);
    EXPECT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_E_NOT_CONFIGURED) << log.Dump();
    EXPECT_EQ(ConnectionsSeen(broker), nConnections) << broker.Output();
    Quorvane_finish();
}
