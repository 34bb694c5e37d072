// Proxies on both channels alike: each combination of the proxy variables, set at the start of
// a case (each case runs in a process of its own, and the library reads them once), against a
// registration through the HTTPS test platform and a connect to the TLS mosquitto listener.
// A CONNECT proxy of the tests counts the tunnels; where the MQTT library would take a proxy
// that the rules exclude, the connect is refused with one ERROR line instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "ConnectProxy.h"
#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "PlatformFixture.h"
#include "TestPki.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

// How a channel reaches its server.
enum class Route {
    Tunnel,   // through the proxy: one tunnel opened
    Direct,   // succeeds with no tunnel
    Refused,  // broker only: not attempted, one ERROR line with szRefusal
};

// Values: null leaves the variable unset. Placeholders: "{proxy}" the proxy's URL,
// "{bare}" its host:port without a scheme, "{auth}" its URL with credentials, "{dead}" a
// proxy URL where nothing listens.
struct ProxyCase {
    const char* szName;
    const char* szHttpsProxy;
    const char* szHttpsProxyUpper;
    const char* szHttpProxy;
    const char* szNoProxy;
    const char* szNoProxyUpper;
    const char* szQuorvaneProxy;
    Route platform;
    Route broker;
    const char* szRefusal;  // Refused: a part of the ERROR line
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.szName; }

const char* const kUnset = nullptr;

// The credentials of "{auth}": '@' and ':' %-encoded in the URL, decoded on the wire. Those
// of "{rawauth}" are the same, written unencoded: the user part ends at the last '@'.
const char* const kAuthUserInfo = "us%40er:p%3Ass";
const char* const kRawAuthUserInfo = "us@er:p:ss";
const char* const kAuthDecoded = "us@er:p:ss";

const ProxyCase kCases[] = {
    {"NothingSet", kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, Route::Direct, Route::Direct, nullptr},
    {"LowerCase", "{proxy}", kUnset, kUnset, kUnset, kUnset, kUnset, Route::Tunnel, Route::Tunnel, nullptr},
    {"UpperCase", kUnset, "{proxy}", kUnset, kUnset, kUnset, kUnset, Route::Tunnel, Route::Tunnel, nullptr},
    {"LowerCaseWinsOverUpper", "{proxy}", "{dead}", kUnset, kUnset, kUnset, kUnset, Route::Tunnel, Route::Tunnel,
     nullptr},
    {"WithoutScheme", kUnset, "{bare}", kUnset, kUnset, kUnset, kUnset, Route::Tunnel, Route::Tunnel, nullptr},
    {"Credentials", kUnset, "{auth}", kUnset, kUnset, kUnset, kUnset, Route::Tunnel, Route::Tunnel, nullptr},
    {"CredentialsUnencoded", kUnset, "{rawauth}", kUnset, kUnset, kUnset, kUnset, Route::Tunnel, Route::Tunnel,
     nullptr},
    {"HttpProxyIsNotForTls", kUnset, kUnset, "{dead}", kUnset, kUnset, kUnset, Route::Direct, Route::Direct, nullptr},
    {"EmptyUpperCase", kUnset, "", kUnset, kUnset, kUnset, kUnset, Route::Direct, Route::Direct, nullptr},
    {"EmptyLowerCase", "", kUnset, kUnset, kUnset, kUnset, kUnset, Route::Direct, Route::Refused,
     "https_proxy is set but empty, which means no proxy, but the MQTT library reads https_proxy itself and would "
     "connect through \"\" as a host name: unset https_proxy in the environment the application starts with"},
    // libcurl takes an empty variable for an unset one.
    {"EmptyLowerCaseFallsToUpper", "", "{proxy}", kUnset, kUnset, kUnset, kUnset, Route::Tunnel, Route::Tunnel,
     nullptr},
    {"EmptyLowerCaseUnderNoProxy", "", "{proxy}", kUnset, "127.0.0.1", kUnset, kUnset, Route::Direct, Route::Refused,
     "no_proxy excludes the broker host 127.0.0.1 from the proxy, but the MQTT library reads https_proxy itself and "
     "would connect through \"\" as a host name"},
    {"NoProxyUnderLowerCase", "{proxy}", kUnset, kUnset, "127.0.0.1", kUnset, kUnset, Route::Direct, Route::Refused,
     "no_proxy excludes the broker host 127.0.0.1 from the proxy, but the MQTT library reads https_proxy itself and "
     "would connect through \"{proxy}\": unset https_proxy in the environment the application starts with and set "
     "HTTPS_PROXY instead, which the MQTT library does not read"},
    {"NoProxyUnderUpperCase", kUnset, "{proxy}", kUnset, "127.0.0.1", kUnset, kUnset, Route::Direct, Route::Direct,
     nullptr},
    {"UpperCaseNoProxy", kUnset, "{proxy}", kUnset, kUnset, "127.0.0.1", kUnset, Route::Direct, Route::Direct,
     nullptr},
    {"NoProxyStar", kUnset, "{proxy}", kUnset, "*", kUnset, kUnset, Route::Direct, Route::Direct, nullptr},
    {"NoProxyDomainAndNetwork", kUnset, "{proxy}", kUnset, "example.com, 127.0.0.0/8", kUnset, kUnset, Route::Direct,
     Route::Direct, nullptr},
    {"NoProxyOtherHosts", kUnset, "{proxy}", kUnset, "localhost,.example.com,10.0.0.0/8", kUnset, kUnset,
     Route::Tunnel, Route::Tunnel, nullptr},
    {"NoProxyWithPortDoesNotMatch", kUnset, "{proxy}", kUnset, "127.0.0.1:1", kUnset, kUnset, Route::Tunnel,
     Route::Tunnel, nullptr},
    {"EmptyNoProxyFallsToUpper", kUnset, "{proxy}", kUnset, "", "127.0.0.1", kUnset, Route::Direct, Route::Direct,
     nullptr},
    {"EmptyQuorvaneProxyIsUnset", kUnset, "{proxy}", kUnset, kUnset, kUnset, "", Route::Tunnel, Route::Tunnel,
     nullptr},
    {"QuorvaneProxyOverridesEnvironment", "{dead}", kUnset, kUnset, "*", kUnset, "{proxy}", Route::Tunnel,
     Route::Tunnel, nullptr},
    {"QuorvaneProxyNone", kUnset, "{proxy}", kUnset, kUnset, kUnset, "none", Route::Direct, Route::Direct, nullptr},
    {"QuorvaneProxyNoneUnderLowerCase", "{proxy}", kUnset, kUnset, kUnset, kUnset, "none", Route::Direct,
     Route::Refused, "QUORVANE_PROXY=none asks for a direct connection to the broker, but the MQTT library reads "
                     "https_proxy itself"},
};

// A plain broker URI (tcp://) takes http_proxy; the platform column does not apply.
const ProxyCase kPlainCases[] = {
    {"HttpProxy", kUnset, kUnset, "{proxy}", kUnset, kUnset, kUnset, Route::Tunnel, Route::Tunnel, nullptr},
    {"HttpsProxyIsForTlsOnly", "{dead}", "{dead}", kUnset, kUnset, kUnset, kUnset, Route::Direct, Route::Direct,
     nullptr},
    {"NoProxyUnderHttpProxy", kUnset, kUnset, "{proxy}", "127.0.0.1", kUnset, kUnset, Route::Direct, Route::Refused,
     "no_proxy excludes the broker host 127.0.0.1 from the proxy, but the MQTT library reads http_proxy itself and "
     "would connect through \"{proxy}\": unset http_proxy in the environment the application starts with"},
    {"QuorvaneProxy", kUnset, kUnset, "{dead}", kUnset, kUnset, "{proxy}", Route::Tunnel, Route::Tunnel, nullptr},
};

std::string Replace(std::string strText, const std::string& strFrom, const std::string& strTo) {
    for (size_t nAt = strText.find(strFrom); nAt != std::string::npos; nAt = strText.find(strFrom, nAt + strTo.size()))
        strText.replace(nAt, strFrom.size(), strTo);
    return strText;
}

class ProxyEnvTest {
protected:
    // Sets the case's variables (and unsets every other proxy variable) before the library
    // first reads them.
    void ApplyEnvironment(const ProxyCase& c) {
        const std::pair<const char*, const char*> aVariables[] = {
            {"https_proxy", c.szHttpsProxy}, {"HTTPS_PROXY", c.szHttpsProxyUpper}, {"http_proxy", c.szHttpProxy},
            {"no_proxy", c.szNoProxy},       {"NO_PROXY", c.szNoProxyUpper},       {"QUORVANE_PROXY", c.szQuorvaneProxy},
            {"all_proxy", kUnset},           {"ALL_PROXY", kUnset},
        };
        for (const auto& variable : aVariables) {
            if (variable.second == nullptr) {
                unsetenv(variable.first);
            } else {
                setenv(variable.first, Fill(variable.second).c_str(), 1);
            }
        }
    }
    std::string Fill(const std::string& strText) const {
        const std::string strBare = "127.0.0.1:" + std::to_string(proxy.Port());
        std::string strOut = Replace(strText, "{proxy}", proxy.Url());
        strOut = Replace(strOut, "{bare}", strBare);
        strOut = Replace(strOut, "{auth}", std::string("http://") + kAuthUserInfo + "@" + strBare);
        strOut = Replace(strOut, "{rawauth}", std::string("http://") + kRawAuthUserInfo + "@" + strBare);
        return Replace(strOut, "{dead}", "http://127.0.0.1:" + std::to_string(nDeadPort));
    }
    // The tunnels: one to strTarget for Route::Tunnel, none otherwise; with credentials, the
    // decoded ones on the wire.
    void ExpectTunnels(const ProxyCase& c, Route route, const std::string& strTarget) const {
        // No line shows the proxy's password, in either form.
        EXPECT_FALSE(LogCapture::Instance().AnyLineContains("p:ss")) << LogCapture::Instance().Dump();
        EXPECT_FALSE(LogCapture::Instance().AnyLineContains("p%3Ass")) << LogCapture::Instance().Dump();
        if (route != Route::Tunnel) {
            EXPECT_EQ(proxy.TunnelsOpened(), 0);
            EXPECT_TRUE(proxy.Requests().empty());
            return;
        }
        EXPECT_EQ(proxy.TunnelsOpened(), 1);
        const std::vector<ProxyRequest> vecRequests = proxy.Requests();
        ASSERT_EQ(vecRequests.size(), 1u);
        EXPECT_EQ(vecRequests[0].strTarget, strTarget);
        const bool bAuth = c.szHttpsProxyUpper != nullptr && (std::string(c.szHttpsProxyUpper) == "{auth}" ||
                                                             std::string(c.szHttpsProxyUpper) == "{rawauth}");
        EXPECT_EQ(vecRequests[0].strAuthorization, bAuth ? "Basic " + Base64Of(kAuthDecoded) : "");
    }

    void ConnectAndExpectRoute(const ProxyCase& c, MosquittoBroker& broker, const std::string& strUri, int nPort,
                               size_t nMark);

    ConnectProxy proxy;
    int nDeadPort = UnusedLoopbackPort();
};

// ---- The platform -----------------------------------------------------------------------

class PlatformProxy : public PlatformTest, public ProxyEnvTest, public ::testing::WithParamInterface<ProxyCase> {
protected:
    void SetUp() override {
        ApplyEnvironment(GetParam());
        PlatformTest::SetUp();
    }
};

// ---- The broker -------------------------------------------------------------------------

class BrokerProxy : public ::testing::TestWithParam<ProxyCase>, public ProxyEnvTest {
protected:
    void SetUp() override {
        ApplyEnvironment(GetParam());
        UseTestCaBundle();
        nMark = LogCapture::Instance().Mark();
    }
    size_t nMark = 0;
};

const auto kCaseName = [](const ::testing::TestParamInfo<ProxyCase>& testInfo) { return testInfo.param.szName; };

}  // namespace

TEST_P(PlatformProxy, RegistersThroughTheProxyTheRulesChoose) {
    const ProxyCase& c = GetParam();
    Init();
    server->ScriptRegistration(kClientId, kMqttsUri);
    EXPECT_EQ(Quorvane_register(kAppKey, kAppSecret), QUORVANE_OK) << log->Dump();
    EXPECT_EQ(server->RequestsTo("/v1/getClientId").size(), 1u);
    ExpectTunnels(c, c.platform, "127.0.0.1:" + std::to_string(server->Port()));
}

INSTANTIATE_TEST_SUITE_P(Environments, PlatformProxy, ::testing::ValuesIn(kCases), kCaseName);

// Connects to strUri (a listener of broker) and checks the route the case expects.
void ProxyEnvTest::ConnectAndExpectRoute(const ProxyCase& c, MosquittoBroker& broker, const std::string& strUri,
                                         int nPort, size_t nMark) {
    LogCapture& log = LogCapture::Instance();
    SetRegistration(strUri);
    AppCallbacks app;
    const ClientCallbacks callbacks = app.Record();
    ChannelGuard channel;
    const int32_t nCode = Quorvane_connect_ex(&callbacks);

    if (c.broker == Route::Refused) {
        EXPECT_EQ(nCode, QUORVANE_E_MQTT_BASE + 1) << log.Dump();
        size_t nErrors = 0;
        bool bFound = false;
        for (const LogLine& line : log.LinesSince(nMark)) {
            if (line.strSeverity != "ERROR" || line.strFunction != "CMQTTClientWrapper::connect") continue;
            ++nErrors;
            bFound = bFound || line.strMessage.find(Fill(c.szRefusal)) != std::string::npos;
        }
        EXPECT_EQ(nErrors, 1u) << log.Dump();
        EXPECT_TRUE(bFound) << Fill(c.szRefusal) << "\n" << log.Dump();
        EXPECT_EQ(broker.Output().find("New client connected"), std::string::npos) << broker.Output();
    } else {
        ASSERT_EQ(nCode, QUORVANE_OK) << log.Dump() << broker.Output();
        // The channel carries messages both ways (through the tunnel where there is one). The
        // peer is a process of its own: a second Paho client here would read http_proxy itself.
        ASSERT_EQ(Quorvane_subscribe("/proxy/t", 1), QUORVANE_OK);
        ASSERT_TRUE(broker.PublishFromOutside("/proxy/t", "through the proxy", 1));
        EXPECT_TRUE(app.messages.WaitForPayload("through the proxy"));
        EXPECT_EQ(log.AnyLineContains("Connecting through the proxy 127.0.0.1:" + std::to_string(proxy.Port())),
                  c.broker == Route::Tunnel)
            << log.Dump();
    }
    ExpectTunnels(c, c.broker, "127.0.0.1:" + std::to_string(nPort));
}

TEST_P(BrokerProxy, ConnectsThroughTheProxyTheRulesChoose) {
    MosquittoBroker broker;
    ConnectAndExpectRoute(GetParam(), broker, broker.TlsUri(), broker.TlsPort(), nMark);
}

INSTANTIATE_TEST_SUITE_P(Environments, BrokerProxy, ::testing::ValuesIn(kCases), kCaseName);

// A tcp:// broker is one the application has allowed in clear.
class BrokerPlainProxy : public BrokerProxy {
protected:
    void SetUp() override {
        BrokerProxy::SetUp();
        AllowPlaintextBroker();
    }
};

TEST_P(BrokerPlainProxy, ConnectsThroughTheProxyTheRulesChoose) {
    MosquittoBroker broker;
    ConnectAndExpectRoute(GetParam(), broker, broker.PlainUri(), broker.PlainPort(), nMark);
}

INSTANTIATE_TEST_SUITE_P(Environments, BrokerPlainProxy, ::testing::ValuesIn(kPlainCases), kCaseName);

// Every connect of the same client takes the proxy again: a second connect after a
// disconnect opens a second tunnel.
TEST(BrokerProxyReconnect, EachConnectOpensATunnel) {
    LogCapture& log = LogCapture::Instance();
    ConnectProxy proxy;
    for (const char* szName : {"https_proxy", "http_proxy", "no_proxy", "NO_PROXY", "QUORVANE_PROXY", "all_proxy",
                               "ALL_PROXY"})
        unsetenv(szName);
    setenv("HTTPS_PROXY", proxy.Url().c_str(), 1);
    UseTestCaBundle();
    MosquittoBroker broker;
    SetRegistration(broker.TlsUri());
    AppCallbacks app;
    ChannelGuard channel;
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_setCallbacks(&app, &AppCallbacks::OnConnectionLost, &AppCallbacks::OnMessage), QUORVANE_OK);
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK) << log.Dump();
    ASSERT_EQ(Quorvane_disconnect(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK) << log.Dump();
    EXPECT_EQ(proxy.TunnelsOpened(), 2);
}
