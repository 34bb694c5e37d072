// TLS 1.2 at least on both channels, whatever the system's OpenSSL configuration allows. The
// test process runs under a configuration that permits TLS 1.0, and talks to a server that
// speaks TLS 1.0 only (or 1.1): both the registration and the broker connection must refuse
// the handshake, say why, and send nothing (no Authorization header, no CONNECT). The same
// server allowing TLS 1.2 gets both, which shows that the version alone made the difference.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "LegacyTlsServer.h"
#include "LogCapture.h"
#include "MqttPeer.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

enum class Channel { Platform, Broker };

struct VersionCase {
    const char* szName;
    Channel channel;
    int nServerMinVersion;
    int nServerMaxVersion;
    const char* szAcceptedVersion;  // what the handshake settles on, or null: refused
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.szName; }

const VersionCase kCases[] = {
    {"PlatformTls10", Channel::Platform, TLS1_VERSION, TLS1_VERSION, nullptr},
    {"PlatformTls11", Channel::Platform, TLS1_VERSION, TLS1_1_VERSION, nullptr},
    {"PlatformTls12", Channel::Platform, TLS1_VERSION, TLS1_2_VERSION, "TLSv1.2"},
    {"PlatformTls13Only", Channel::Platform, TLS1_3_VERSION, TLS1_3_VERSION, "TLSv1.3"},
    {"BrokerTls10", Channel::Broker, TLS1_VERSION, TLS1_VERSION, nullptr},
    {"BrokerTls11", Channel::Broker, TLS1_VERSION, TLS1_1_VERSION, nullptr},
    {"BrokerTls12", Channel::Broker, TLS1_VERSION, TLS1_2_VERSION, "TLSv1.2"},
    {"BrokerTls13Only", Channel::Broker, TLS1_3_VERSION, TLS1_3_VERSION, "TLSv1.3"},
};

class TlsMinimum : public ::testing::TestWithParam<VersionCase> {
protected:
    void SetUp() override {
        // Before anything in the process initialises OpenSSL.
        UsePermissiveOpensslConf(dir.Path() + "/openssl.cnf");
        UseTestCaBundle();
        nMark = LogCapture::Instance().Mark();
    }
    void TearDown() override {
        Quorvane_disconnect_ex();
        Quorvane_destroy();
        Quorvane_finish();
    }

    // Runs the channel's first step against the server; returns its result code.
    int32_t Attempt(const LegacyTlsServer& server) {
        const std::string strHostPort = "127.0.0.1:" + std::to_string(server.Port());
        if (GetParam().channel == Channel::Platform) {
            const std::string strBase = "https://" + strHostPort;
            EXPECT_EQ(Quorvane_init_ex(strBase.c_str(), strBase.c_str()), QUORVANE_OK);
            return Quorvane_register(kTestAppKey, kTestAppSecret);
        }
        SetRegistration("ssl://" + strHostPort);
        AppCallbacks* pApp = &app;
        const ClientCallbacks callbacks = pApp->Record();
        return Quorvane_connect_ex(&callbacks);
    }

    TempDir dir{"quorvane-tlsmin"};
    AppCallbacks app;
    size_t nMark = 0;
};

}  // namespace

// Without the library's own minimum, this configuration lets TLS 1.0 through: a plain
// OpenSSL client completes the handshake with the TLS 1.0 server.
TEST(TlsMinimumEnvironment, ConfigurationPermitsTls10) {
    TempDir dir("quorvane-tlsmin");
    UsePermissiveOpensslConf(dir.Path() + "/openssl.cnf");
    LegacyTlsServer server(TLS1_VERSION, TLS1_VERSION);
    const std::string strCommand = "timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(server.Port()) +
                                   " </dev/null >/dev/null 2>&1";
    EXPECT_EQ(std::system(strCommand.c_str()), 0);
    ASSERT_TRUE(server.WaitForSessions(1));
    const LegacyTlsSession session = server.Sessions()[0];
    EXPECT_TRUE(session.bHandshake) << session.strError;
    EXPECT_EQ(session.strVersion, "TLSv1");
}

TEST_P(TlsMinimum, VersionsBelowTls12AreRefusedBeforeAnythingIsSent) {
    const VersionCase& c = GetParam();
    LegacyTlsServer server(c.nServerMinVersion, c.nServerMaxVersion);
    const int32_t nCode = Attempt(server);
    ASSERT_TRUE(server.WaitForSessions(1)) << LogCapture::Instance().Dump();
    const LegacyTlsSession session = server.Sessions()[0];
    LogCapture& log = LogCapture::Instance();

    if (c.szAcceptedVersion != nullptr) {
        // The controls: the same server allowing TLS 1.2 gets the credentials, and one that
        // speaks TLS 1.3 alone is not shut out by the minimum.
        EXPECT_TRUE(session.bHandshake) << session.strError;
        EXPECT_EQ(session.strVersion, c.szAcceptedVersion);
        EXPECT_NE(session.strReceived.find(c.channel == Channel::Platform ? "Authorization: Basic" : "MQTT"),
                  std::string::npos)
            << session.strReceived;
        return;
    }
    EXPECT_FALSE(session.bHandshake) << "negotiated " << session.strVersion;
    EXPECT_EQ(session.strReceived, "");
    if (c.channel == Channel::Platform) {
        // The client refused the server's version: its protocol-version alert.
        EXPECT_NE(session.strError.find("unsupported protocol"), std::string::npos) << session.strError;
        EXPECT_EQ(nCode, QUORVANE_E_TRANSPORT_BASE + 35) << log.Dump();
        EXPECT_TRUE(log.AnyLineContains("the server offers only TLS versions below TLS 1.2, which are refused"))
            << log.Dump();
    } else {
        // The client offered only suites of TLS 1.2 and later: none for this version.
        EXPECT_NE(session.strError.find("no shared cipher"), std::string::npos) << session.strError;
        EXPECT_EQ(nCode, QUORVANE_E_MQTT_BASE + 1) << log.Dump();
        EXPECT_TRUE(log.AnyLineContains("(TLS 1.0 and 1.1 are refused)")) << log.Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, TlsMinimum, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<VersionCase>& testInfo) { return testInfo.param.szName; });

