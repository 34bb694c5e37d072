// The system trust store on both channels: with no QUORVANE_CA_BUNDLE, the platform calls and
// the broker connection verify against the distribution's bundle as OpenSSL names it. The
// store is a scratch copy of the system's bundle, named through SSL_CERT_FILE (OpenSSL's own
// variable for its default file), with or without the test CA installed in it; the machine's
// store itself is left alone. QUORVANE_CA_BUNDLE replaces the store on both channels.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>

#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "PlatformServer.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "TlsSettings.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

enum class Store { WithTestCa, WithoutTestCa };
enum class Bundle { None, TestCa, RogueCa };

struct TrustCase {
    const char* szName;
    Store store;    // what the scratch copy of the system store holds
    Bundle bundle;  // QUORVANE_CA_BUNDLE
    bool bTrusted;  // the test servers' certificates verify
};

void PrintTo(const TrustCase& c, std::ostream* os) { *os << c.szName; }

const TrustCase kCases[] = {
    {"SystemStoreWithTheCa", Store::WithTestCa, Bundle::None, true},
    {"SystemStoreWithoutTheCa", Store::WithoutTestCa, Bundle::None, false},
    {"BundleReplacesAStoreWithoutTheCa", Store::WithoutTestCa, Bundle::TestCa, true},
    {"BundleReplacesAStoreWithTheCa", Store::WithTestCa, Bundle::RogueCa, false},
};

class SystemTrustStore : public ::testing::TestWithParam<TrustCase> {
protected:
    void SetUp() override {
        LogCapture::Instance();  // before the first line
        const TestPki& pki = TestPki::Instance();
        // The system's own bundle, not whatever SSL_CERT_FILE names in the test's environment.
        strStore = dir.Path() + "/system-store.pem";
        std::ofstream file(strStore);
        file << ReadFile(X509_get_default_cert_file());
        if (GetParam().store == Store::WithTestCa) file << ReadFile(pki.strCaCert);
        file.close();
        ASSERT_TRUE(file) << strStore;
        setenv("SSL_CERT_FILE", strStore.c_str(), 1);
        unsetenv("QUORVANE_CA_BUNDLE");
        if (GetParam().bundle == Bundle::TestCa) setenv("QUORVANE_CA_BUNDLE", pki.strCaCert.c_str(), 1);
        if (GetParam().bundle == Bundle::RogueCa) {
            setenv("QUORVANE_CA_BUNDLE", (pki.strDir + "/rogue-ca.pem").c_str(), 1);
        }
        ASSERT_EQ(Quorvane_init_ex(server.BaseUrl().c_str(), server.BaseUrl().c_str()), QUORVANE_OK);
    }
    void TearDown() override { Quorvane_finish(); }

    TempDir dir{"quorvane-truststore"};
    std::string strStore;
    PlatformServer server;
};

}  // namespace

TEST_P(SystemTrustStore, BothChannelsVerifyAgainstIt) {
    LogCapture& log = LogCapture::Instance();
    const std::string strExpectedPath =
        GetParam().bundle == Bundle::None ? strStore : std::string(std::getenv("QUORVANE_CA_BUNDLE"));
    EXPECT_EQ(TrustStorePathSetting(), strExpectedPath);

    server.ScriptRegistration("C", "mqtts://127.0.0.1:8883");
    const int32_t nRegister = Quorvane_register("K", "S");
    if (GetParam().bTrusted) {
        EXPECT_EQ(nRegister, QUORVANE_OK) << log.Dump();
    } else {
        EXPECT_EQ(nRegister, QUORVANE_E_TRANSPORT_BASE + 60) << log.Dump();  // CURLE_PEER_FAILED_VERIFICATION
        EXPECT_TRUE(server.Requests().empty());
    }

    MosquittoBroker broker;
    SetRegistration(broker.TlsUri());
    AppCallbacks app;
    const ClientCallbacks callbacks = app.Record();
    ChannelGuard channel;
    const int32_t nConnect = Quorvane_connect_ex(&callbacks);
    if (GetParam().bTrusted) {
        EXPECT_EQ(nConnect, QUORVANE_OK) << log.Dump() << broker.Output();
    } else {
        EXPECT_EQ(nConnect, QUORVANE_E_MQTT_BASE + 1) << log.Dump();
        EXPECT_TRUE(log.AnyLineContains("certificate verify failed")) << log.Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, SystemTrustStore, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TrustCase>& testInfo) { return testInfo.param.szName; });

// A store file that cannot be read leaves the TLS libraries their own defaults, with a line
// that says so at the initialisation.
TEST(SystemTrustStoreMissing, InitSaysTheStoreIsNotUsed) {
    LogCapture& log = LogCapture::Instance();
    unsetenv("QUORVANE_CA_BUNDLE");
    setenv("SSL_CERT_FILE", "/nonexistent/quorvane-store.pem", 1);
    ASSERT_EQ(Quorvane_init_ex("https://127.0.0.1:1", "https://127.0.0.1:1"), QUORVANE_OK);
    EXPECT_TRUE(log.Has("INFO", "Quorvane_init_ex",
                        "the system trust store is not used: the certificate file /nonexistent/quorvane-store.pem "
                        "(SSL_CERT_FILE) cannot be read; the TLS libraries' own defaults apply, or name a CA "
                        "bundle with QUORVANE_CA_BUNDLE"))
        << log.Dump();
    EXPECT_EQ(TrustStorePathSetting(), "");
    Quorvane_finish();
}
