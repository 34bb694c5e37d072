// The system's proxy settings (on Windows the user's Internet settings) in the shared proxy
// decision, as tables: the bypass list, the proxy server in both its forms, and their place
// below QUORVANE_PROXY and the environment. The Windows stage reads the same settings from
// the registry (tests/platform/test_internet_settings_windows.cpp).
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ProxySettings.h"
#include "SystemProxy.h"

namespace {

// ---- ProxyOverride ------------------------------------------------------------------------

struct OverrideCase {
    const char* szHost;
    const char* szOverride;
    bool bMatch;
};

void PrintTo(const OverrideCase& c, std::ostream* os) {
    *os << "host \"" << c.szHost << "\" ProxyOverride \"" << c.szOverride << "\"";
}

const OverrideCase kOverrideCases[] = {
    {"broker.corp.example", "broker.corp.example", true},
    {"BROKER.corp.example", "broker.CORP.example", true},
    {"broker.corp.example", "*.corp.example", true},
    {"corp.example", "*.corp.example", false},  // the dot is part of the pattern
    {"broker.corp.example", "*corp.example", true},
    {"broker.corp.example", "corp.example", false},  // no domain rule: the whole host or a wildcard
    {"10.1.2.3", "10.*", true},
    {"110.1.2.3", "10.*", false},
    {"192.168.1.20", "192.168.*.20", true},
    {"192.168.1.21", "192.168.*.20", false},
    {"broker.corp.example", "other.example; *.corp.example ;", true},
    {"broker.corp.example", "other.example;;", false},
    {"broker", "<local>", true},  // a name without a dot
    {"broker.corp.example", "<local>", false},
    {"127.0.0.1", "<local>", false},
    {"[::1]", "<local>", false},
    {"broker", "<LOCAL>", true},
    {"[::1]", "::1", true},
    {"anything.example", "*", true},
    {"", "*", false},
    {"broker.corp.example", "", false},
};

class ProxyOverrideTable : public ::testing::TestWithParam<OverrideCase> {};

}  // namespace

TEST_P(ProxyOverrideTable, MatchesAsTheInternetSettingsDo) {
    EXPECT_EQ(ProxyOverrideMatches(GetParam().szHost, GetParam().szOverride), GetParam().bMatch);
}

INSTANTIATE_TEST_SUITE_P(Entries, ProxyOverrideTable, ::testing::ValuesIn(kOverrideCases));

// ---- The decision -------------------------------------------------------------------------

namespace {

struct SystemCase {
    const char* szName;
    bool bEnable;            // ProxyEnable
    const char* szServer;    // ProxyServer
    const char* szOverride;  // ProxyOverride
    ProxyEnvironment env;    // the variables; their internetSettings are the two above
    const char* szPlatform;  // CURLOPT_PROXY for the platform's URL
    const char* szBroker;    // what the MQTT library is handed for the broker's URI
    const char* szPlainBroker;  // the same for a tcp:// broker
};

void PrintTo(const SystemCase& c, std::ostream* os) { *os << c.szName; }

const char* const kPlatformUrl = "https://platform.example/v1/getClientId";
const char* const kBrokerUri = "mqtts://broker.example:8883";
const char* const kPlainBrokerUri = "tcp://broker.example:1883";

ProxyEnvironment NoVariables() { return ProxyEnvironment(); }
ProxyEnvironment Variables(const char* szHttpsProxy, const char* szNoProxy, const char* szQuorvaneProxy) {
    ProxyEnvironment env;
    if (szHttpsProxy != nullptr) env.optHttpsProxyUpper = szHttpsProxy;
    if (szNoProxy != nullptr) env.optNoProxyUpper = szNoProxy;
    if (szQuorvaneProxy != nullptr) env.optQuorvaneProxy = szQuorvaneProxy;
    return env;
}

const SystemCase kSystemCases[] = {
    {"NothingSet", false, "", "", NoVariables(), "", "", ""},
    {"EnabledWithoutServer", true, "", "", NoVariables(), "", "", ""},
    {"Disabled", false, "proxy.corp:8080", "", NoVariables(), "", "", ""},
    {"OneServerForAll", true, "proxy.corp:8080", "", NoVariables(), "http://proxy.corp:8080", "proxy.corp:8080",
     "proxy.corp:8080"},
    {"OneServerWithoutPortMeans80", true, "proxy.corp", "", NoVariables(), "http://proxy.corp:80", "proxy.corp:80",
     "proxy.corp:80"},
    {"OneServerWithScheme", true, "http://proxy.corp:8080", "", NoVariables(), "http://proxy.corp:8080",
     "proxy.corp:8080",
     "proxy.corp:8080"},
    {"CredentialsWithoutPortMean80", true, "http://u:p@proxy.corp", "", NoVariables(), "http://u:p@proxy.corp:80",
     "u:p@proxy.corp:80", "u:p@proxy.corp:80"},
    {"PerScheme", true, "http=plain.corp:3128;https=tls.corp:3129;ftp=ftp.corp:21", "", NoVariables(),
     "http://tls.corp:3129", "tls.corp:3129", "plain.corp:3128"},
    {"PerSchemeWithBlanksAndCase", true, " HTTPS = tls.corp:3129 ; Http=plain.corp:3128 ", "", NoVariables(),
     "http://tls.corp:3129", "tls.corp:3129", "plain.corp:3128"},
    {"PerSchemeWithoutHttpsGoesDirect", true, "http=plain.corp:3128", "", NoVariables(), "", "", "plain.corp:3128"},
    {"SocksEntryIsNotUsed", true, "socks=socks.corp:1080", "", NoVariables(), "", "", ""},
    {"BypassedByName", true, "proxy.corp:8080", "*.example", NoVariables(), "", "", ""},
    {"BypassListOfOthers", true, "proxy.corp:8080", "<local>;*.corp;10.*", NoVariables(), "http://proxy.corp:8080",
     "proxy.corp:8080", "proxy.corp:8080"},
    // The environment comes first: its proxy, its no_proxy, QUORVANE_PROXY.
    {"EnvironmentProxyFirst", true, "proxy.corp:8080", "", Variables("http://10.0.0.2:3128", nullptr, nullptr),
     "http://10.0.0.2:3128", "10.0.0.2:3128", "proxy.corp:8080"},
    {"NoProxyExcludesTheSystemProxyToo", true, "proxy.corp:8080", "", Variables(nullptr, ".example", nullptr), "", "",
     ""},
    {"QuorvaneProxyFirst", true, "proxy.corp:8080", "", Variables(nullptr, nullptr, "http://10.0.0.9:8080"),
     "http://10.0.0.9:8080", "10.0.0.9:8080", "10.0.0.9:8080"},
    {"QuorvaneProxyNone", true, "proxy.corp:8080", "", Variables(nullptr, nullptr, "none"), "", "", ""},
};

class SystemProxyTable : public ::testing::TestWithParam<SystemCase> {};

}  // namespace

TEST_P(SystemProxyTable, BothChannelsGetTheSameProxy) {
    const SystemCase& c = GetParam();
    ProxyEnvironment env = c.env;
    env.internetSettings.bProxyEnable = c.bEnable;
    env.internetSettings.strProxyServer = c.szServer;
    env.internetSettings.strProxyOverride = c.szOverride;
    // What libcurl is handed: the proxy, with the credentials apart.
    const CurlProxyPlan curl = PlanCurlProxy(kPlatformUrl, env);
    std::string strCurl = curl.strProxy;
    if (curl.bCredentials) strCurl.insert(strCurl.find("://") + 3, curl.strUser + ":" + curl.strPassword + "@");
    EXPECT_EQ(strCurl, c.szPlatform);
    const MqttProxyPlan plan = PlanMqttProxy(kBrokerUri, env);
    EXPECT_EQ(plan.strProxy, c.szBroker);
    EXPECT_EQ(plan.strRefusal, "");
    EXPECT_EQ(PlanMqttProxy(kPlainBrokerUri, env).strProxy, c.szPlainBroker);
}

INSTANTIATE_TEST_SUITE_P(Settings, SystemProxyTable, ::testing::ValuesIn(kSystemCases),
                         [](const ::testing::TestParamInfo<SystemCase>& testInfo) { return testInfo.param.szName; });

// The log names the settings that chose the proxy.
TEST(SystemProxyDecision, NamesProxyServerAsItsSource) {
    ProxyEnvironment env;
    env.internetSettings.bProxyEnable = true;
    env.internetSettings.strProxyServer = "proxy.corp:8080";
    EXPECT_EQ(DecideProxy(kPlatformUrl, env).strVariable, "ProxyServer");
    EXPECT_EQ(PlanMqttProxy(kBrokerUri, env).strShown, "proxy.corp:8080 (ProxyServer)");
}

// ---- What is not followed -----------------------------------------------------------------

namespace {

struct NotFollowedCase {
    const char* szName;
    const char* szAutoConfigUrl;
    bool bAutoDetect;
    const char* szText;  // "" for no line
};

void PrintTo(const NotFollowedCase& c, std::ostream* os) { *os << c.szName; }

const NotFollowedCase kNotFollowedCases[] = {
    {"Neither", "", false, ""},
    {"AutoConfigScript", "http://wpad.corp/proxy.pac", false,
     "the Internet settings ask for an auto-config script (AutoConfigURL http://wpad.corp/proxy.pac), which this "
     "library does not follow: name the proxy server in the Internet settings (manual proxy set-up), or set "
     "QUORVANE_PROXY or HTTPS_PROXY"},
    {"AutomaticDetection", "", true,
     "the Internet settings ask for automatic detection, which this library does not follow: name the proxy server "
     "in the Internet settings (manual proxy set-up), or set QUORVANE_PROXY or HTTPS_PROXY"},
    {"Both", "http://wpad.corp/proxy.pac", true,
     "the Internet settings ask for an auto-config script (AutoConfigURL http://wpad.corp/proxy.pac) and automatic "
     "detection, which this library does not follow: name the proxy server in the Internet settings (manual proxy "
     "set-up), or set QUORVANE_PROXY or HTTPS_PROXY"},
};

class NotFollowedTable : public ::testing::TestWithParam<NotFollowedCase> {};

}  // namespace

TEST_P(NotFollowedTable, SaysWhatIsNotFollowedAndWhatToDoInstead) {
    InternetSettings settings;
    settings.strAutoConfigUrl = GetParam().szAutoConfigUrl;
    settings.bAutoDetect = GetParam().bAutoDetect;
    EXPECT_EQ(SystemProxyNotFollowed(settings), GetParam().szText);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, NotFollowedTable, ::testing::ValuesIn(kNotFollowedCases),
    [](const ::testing::TestParamInfo<NotFollowedCase>& testInfo) { return testInfo.param.szName; });
