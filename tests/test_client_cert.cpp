// Mutual TLS: QUORVANE_CLIENT_CERT and QUORVANE_CLIENT_KEY give the client's certificate to
// the broker connection and to the platform calls. Against a mosquitto listener and an HTTPS
// test server that both require a certificate from the test CA; a file that cannot be read
// fails before anything is sent, with a line naming it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "PlatformFixture.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

const std::string kMissing = "/nonexistent/quorvane-client.pem";

// Which certificate and key the settings name.
enum class Credentials {
    None,              // neither setting
    Valid,             // client.pem and client.key of the test CA
    Combined,          // one file holding certificate and key, no key setting
    Untrusted,         // rogue.pem / rogue.key, from an unrelated CA
    MismatchedKey,     // client.pem with the key of another certificate
    MissingCert,       // a certificate path that does not exist
    MissingKey,        // a key path that does not exist
    CertIsADirectory,  // a directory where the certificate file should be
    KeyWithoutCert,    // the key setting alone
};

// What the settings should lead to on each channel.
enum class Outcome {
    Accepted,
    RefusedInHandshake,  // the peer or TLS refuses: a code of the channel's family
    NotSent,             // refused before connecting, with an ERROR line naming the file
};

struct CertCase {
    const char* szName;
    Credentials credentials;
    Outcome outcome;
    const char* szLogText;  // NotSent: the ERROR line's text; "{dir}" stands for the temporary directory
};

void PrintTo(const CertCase& c, std::ostream* os) { *os << c.szName; }

// Sets QUORVANE_CLIENT_CERT and QUORVANE_CLIENT_KEY for the case (before the library reads
// them); a combined file is written into dir.
void ApplyCredentials(Credentials credentials, const TempDir& dir) {
    const TestPki& pki = TestPki::Instance();
    unsetenv("QUORVANE_CLIENT_CERT");
    unsetenv("QUORVANE_CLIENT_KEY");
    auto use = [](const std::string& strCert, const std::string& strKey) {
        if (!strCert.empty()) setenv("QUORVANE_CLIENT_CERT", strCert.c_str(), 1);
        if (!strKey.empty()) setenv("QUORVANE_CLIENT_KEY", strKey.c_str(), 1);
    };
    switch (credentials) {
        case Credentials::None: break;
        case Credentials::Valid: use(pki.strClientCert, pki.strClientKey); break;
        case Credentials::Combined: {
            const std::string strCombined = dir.Path() + "/client-with-key.pem";
            std::ofstream(strCombined) << ReadFile(pki.strClientCert) << ReadFile(pki.strClientKey);
            use(strCombined, "");
            break;
        }
        case Credentials::Untrusted: use(pki.strRogueCert, pki.strRogueKey); break;
        case Credentials::MismatchedKey: use(pki.strClientCert, pki.strServerKey); break;
        case Credentials::MissingCert: use(kMissing, pki.strClientKey); break;
        case Credentials::MissingKey: use(pki.strClientCert, kMissing); break;
        case Credentials::KeyWithoutCert: use("", pki.strClientKey); break;
        case Credentials::CertIsADirectory: use(dir.Path(), pki.strClientKey); break;
    }
}

const CertCase kCases[] = {
    {"Valid", Credentials::Valid, Outcome::Accepted, nullptr},
    {"CertificateAndKeyInOneFile", Credentials::Combined, Outcome::Accepted, nullptr},
    {"NoCertificate", Credentials::None, Outcome::RefusedInHandshake, nullptr},
    {"UntrustedCertificate", Credentials::Untrusted, Outcome::RefusedInHandshake, nullptr},
    {"KeyOfAnotherCertificate", Credentials::MismatchedKey, Outcome::RefusedInHandshake, nullptr},
    {"MissingCertificateFile", Credentials::MissingCert, Outcome::NotSent,
     "client certificate file /nonexistent/quorvane-client.pem (QUORVANE_CLIENT_CERT) cannot be read: No such file "
     "or directory"},
    {"CertificatePathIsADirectory", Credentials::CertIsADirectory, Outcome::NotSent,
     "client certificate file {dir} (QUORVANE_CLIENT_CERT) cannot be read: Is a directory"},
    {"MissingKeyFile", Credentials::MissingKey, Outcome::NotSent,
     "client key file /nonexistent/quorvane-client.pem (QUORVANE_CLIENT_KEY) cannot be read: No such file or "
     "directory"},
    {"KeyWithoutCertificate", Credentials::KeyWithoutCert, Outcome::NotSent,
     "QUORVANE_CLIENT_KEY is set without QUORVANE_CLIENT_CERT"},
};

// The case's ERROR line text, with the temporary directory in place of "{dir}".
std::string LogText(const CertCase& c, const TempDir& dir) {
    std::string strText = c.szLogText != nullptr ? c.szLogText : "";
    const size_t nAt = strText.find("{dir}");
    if (nAt != std::string::npos) strText.replace(nAt, 5, dir.Path());
    return strText;
}

bool InFamily(int32_t nCode, int32_t nBase) { return nCode > nBase && nCode < nBase + 10000; }

// ---- The broker -------------------------------------------------------------------------

class BrokerClientCert : public ::testing::TestWithParam<CertCase> {
protected:
    void SetUp() override {
        UseTestCaBundle();
        ApplyCredentials(GetParam().credentials, dir);
    }
    TempDir dir{"quorvane-clientcert"};
};

}  // namespace

TEST_P(BrokerClientCert, ConnectsOnlyWithACertificateFromTheCa) {
    LogCapture& log = LogCapture::Instance();
    MosquittoBroker broker;
    SetRegistration(broker.ClientCertTlsUri());
    AppCallbacks app;
    const ClientCallbacks callbacks = app.Record();
    ChannelGuard channel;
    const int32_t nCode = Quorvane_connect_ex(&callbacks);

    switch (GetParam().outcome) {
        case Outcome::Accepted: {
            ASSERT_EQ(nCode, QUORVANE_OK) << log.Dump() << broker.Output();
            // The channel works: a message from a peer arrives.
            ASSERT_EQ(Quorvane_subscribe("/cert/t", 1), QUORVANE_OK);
            PeerClient peer(broker.PlainUri(), "cert-peer", kTestAppKey, kTestAppSecret);
            ASSERT_EQ(peer.Publish("/cert/t", "over mutual TLS", 1), 0);
            EXPECT_TRUE(app.messages.WaitForPayload("over mutual TLS"));
            break;
        }
        case Outcome::RefusedInHandshake:
            // The MQTT library reports any failed handshake as its -1.
            EXPECT_EQ(nCode, QUORVANE_E_MQTT_BASE + 1) << log.Dump();
            break;
        case Outcome::NotSent:
            EXPECT_EQ(nCode, QUORVANE_E_MQTT_BASE + 1) << log.Dump();
            EXPECT_TRUE(log.Has("ERROR", "CMQTTClientWrapper::connect", LogText(GetParam(), dir))) << log.Dump();
            // Nothing reached the broker.
            EXPECT_EQ(broker.Output().find("New client connected"), std::string::npos) << broker.Output();
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Credentials, BrokerClientCert, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CertCase>& testInfo) { return testInfo.param.szName; });

// The certificate changes nothing on a listener that does not ask for one.
TEST(BrokerClientCertOptional, ListenerWithoutRequirementAcceptsTheCertificate) {
    TempDir dir("quorvane-clientcert");
    UseTestCaBundle();
    ApplyCredentials(Credentials::Valid, dir);
    MosquittoBroker broker;
    SetRegistration(broker.TlsUri());
    AppCallbacks app;
    const ClientCallbacks callbacks = app.Record();
    ChannelGuard channel;
    EXPECT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << LogCapture::Instance().Dump();
}

// ---- The platform -----------------------------------------------------------------------

namespace {

class PlatformClientCert : public PlatformTest, public ::testing::WithParamInterface<CertCase> {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        ApplyCredentials(GetParam().credentials, dir);
        server.reset(new PlatformServer(ServerCert::Valid, ClientCert::Required));
    }
    TempDir dir{"quorvane-clientcert"};
};

}  // namespace

TEST_P(PlatformClientCert, CallsSucceedOnlyWithACertificateFromTheCa) {
    Init();
    server->ScriptRegistration(kClientId, kMqttsUri);
    const int32_t nCode = Quorvane_register(kAppKey, kAppSecret);

    switch (GetParam().outcome) {
        case Outcome::Accepted: {
            ASSERT_EQ(nCode, QUORVANE_OK) << log->Dump();
            EXPECT_EQ(OnlyRequestTo("/v1/getClientId").strClientCertSubject, "/CN=client");
            break;
        }
        case Outcome::RefusedInHandshake:
            EXPECT_TRUE(InFamily(nCode, QUORVANE_E_TRANSPORT_BASE)) << nCode << "\n" << log->Dump();
            EXPECT_TRUE(server->Requests().empty());
            break;
        case Outcome::NotSent:
            EXPECT_EQ(nCode, QUORVANE_E_TRANSPORT_BASE + 58) << log->Dump();  // CURLE_SSL_CERTPROBLEM
            EXPECT_TRUE(log->Has("ERROR", "PerformHttpPost", LogText(GetParam(), dir))) << log->Dump();
            EXPECT_TRUE(server->Requests().empty());
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Credentials, PlatformClientCert, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CertCase>& testInfo) { return testInfo.param.szName; });

// A server that does not ask still gets the certificate, and the call succeeds.
TEST_F(PlatformTest, ClientCertificateIsOfferedToAServerThatDoesNotAsk) {
    TempDir dir("quorvane-clientcert");
    ApplyCredentials(Credentials::Valid, dir);
    Init();
    server->ScriptRegistration(kClientId, kMqttsUri);
    EXPECT_EQ(Quorvane_register(kAppKey, kAppSecret), QUORVANE_OK) << log->Dump();
}
