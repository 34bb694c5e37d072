// The proxy decision as a table: a URI and the environment's proxy variables in, the proxy
// (or none) out, for libcurl and in the form the MQTT library parses. The tunnels themselves
// are tested in test_proxy.cpp.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ProxySettings.h"

namespace {

// ---- no_proxy matching ------------------------------------------------------------------

struct NoProxyCase {
    const char* szHost;
    const char* szNoProxy;
    bool bMatch;
};

void PrintTo(const NoProxyCase& c, std::ostream* os) {
    *os << "host \"" << c.szHost << "\" no_proxy \"" << c.szNoProxy << "\"";
}

const NoProxyCase kNoProxyCases[] = {
    {"127.0.0.1", "127.0.0.1", true},
    {"127.0.0.1", "*", true},
    {"example.com", "*", true},
    {"example.com", " * ", false},  // only "*" alone means every host
    {"example.com", "*,other", false},
    {"127.0.0.1", "", false},
    {"example.com", "example.com", true},
    {"EXAMPLE.com", "example.COM", true},
    {"www.example.com", "example.com", true},       // a domain covers its hosts
    {"www.example.com", ".example.com", true},      // a leading dot changes nothing
    {"example.com", ".example.com", true},
    {"example.com.", "example.com", true},          // trailing dots ignored on both sides
    {"example.com", "example.com.", true},
    {"nonexample.com", "example.com", false},       // no match across a label
    {"example.com", "www.example.com", false},
    {"example.com", "other.org, example.com", true},
    {"example.com", "other.org,,\texample.com ,", true},
    {"example.com", "other.org example.com", false},  // blanks do not separate, as in libcurl
    {"example.com", "example.com:8883", false},       // entries carry no port
    {"127.0.0.1", "127.0.0.1:8883", false},
    {"127.0.0.1", "127.0.0.0/8", true},
    {"127.1.2.3", "10.0.0.0/8,127.0.0.0/8", true},
    {"128.0.0.1", "127.0.0.0/8", false},
    {"127.0.0.1", "127.0.0.2", false},
    {"127.0.0.1", "localhost", false},                // names are not resolved
    {"localhost", "127.0.0.1", false},
    {"10.1.2.3", "10.1.2.0/24", true},
    {"10.1.3.3", "10.1.2.0/24", false},
    {"127.0.0.1", "127.0.0.1/33", false},
    {"[::1]", "::1", true},
    {"[::1]", "[::1]", true},
    {"[::1]", "::2", false},
    {"", "*", false},
};

class NoProxyTable : public ::testing::TestWithParam<NoProxyCase> {};

}  // namespace

TEST_P(NoProxyTable, MatchesAsLibcurlDoes) {
    EXPECT_EQ(NoProxyMatches(GetParam().szHost, GetParam().szNoProxy), GetParam().bMatch);
}

INSTANTIATE_TEST_SUITE_P(Entries, NoProxyTable, ::testing::ValuesIn(kNoProxyCases));

// ---- The decision and its two forms ------------------------------------------------------

namespace {

struct DecisionCase {
    const char* szName;
    const char* szUri;
    ProxyEnvironment env;
    const char* szCurl;       // CURLOPT_PROXY
    const char* szMqtt;       // what the MQTT library is handed ("" for none)
    const char* szRefusal;    // part of the broker connection's refusal, or null
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.szName; }

ProxyEnvironment Env(std::optional<std::string> optHttpsProxy, std::optional<std::string> optHttpsProxyUpper = {},
                     std::optional<std::string> optNoProxy = {}, std::optional<std::string> optNoProxyUpper = {},
                     std::optional<std::string> optQuorvaneProxy = {}) {
    ProxyEnvironment env;
    env.optHttpsProxy = optHttpsProxy;
    env.optHttpsProxyUpper = optHttpsProxyUpper;
    env.optNoProxy = optNoProxy;
    env.optNoProxyUpper = optNoProxyUpper;
    env.optQuorvaneProxy = optQuorvaneProxy;
    return env;
}

ProxyEnvironment PlainEnv(std::optional<std::string> optHttpProxy, std::optional<std::string> optAllProxy = {}) {
    ProxyEnvironment env;
    env.optHttpProxy = optHttpProxy;
    env.optAllProxy = optAllProxy;
    env.optHttpsProxy = "http://tls-only:1";
    return env;
}

const std::nullopt_t kUnset = std::nullopt;
const char* const kSsl = "ssl://broker.example:8883";

const DecisionCase kDecisionCases[] = {
    {"NothingSet", kSsl, Env(kUnset), "", "", nullptr},
    {"LowerCaseWithHttpPrefix", kSsl, Env("http://10.0.0.1:3128"), "http://10.0.0.1:3128", "10.0.0.1:3128", nullptr},
    {"UpperCase", kSsl, Env(kUnset, "http://10.0.0.2:3128"), "http://10.0.0.2:3128", "10.0.0.2:3128", nullptr},
    {"LowerCaseWinsOverUpper", kSsl, Env("http://10.0.0.1:3128", "http://10.0.0.2:3128"), "http://10.0.0.1:3128",
     "10.0.0.1:3128", nullptr},
    {"WithoutSchemeOrPort", kSsl, Env("proxy.example"), "proxy.example", "proxy.example:1080", nullptr},
    {"TrailingSlash", kSsl, Env("http://proxy.example:8080/"), "http://proxy.example:8080/", "proxy.example:8080",
     nullptr},
    {"CredentialsReencoded", kSsl, Env("http://us%40er:p%3Ass%25@10.0.0.1:3128"),
     "http://us%40er:p%3Ass%25@10.0.0.1:3128", "us%40er:p%3Ass%25@10.0.0.1:3128", nullptr},
    {"BarePercentInPassword", kSsl, Env("http://u:50%off@10.0.0.1:3128"), "http://u:50%off@10.0.0.1:3128",
     "u:50%25off@10.0.0.1:3128", nullptr},
    {"UserWithoutPassword", kSsl, Env("http://u@10.0.0.1:3128"), "http://u@10.0.0.1:3128", "u:@10.0.0.1:3128",
     nullptr},
    // libcurl takes an empty variable for an unset one; the MQTT library, handed a proxy, does
    // not read the empty one.
    {"EmptyLowerFallsToUpper", kSsl, Env("", "http://10.0.0.2:3128"), "http://10.0.0.2:3128", "10.0.0.2:3128",
     nullptr},
    {"EmptyLowerAlone", kSsl, Env(""), "", "", "would connect through \"\" as a host name"},
    {"EmptyUpperAlone", kSsl, Env(kUnset, ""), "", "", nullptr},
    {"NoProxyExcludesLower", kSsl, Env("http://10.0.0.1:3128", kUnset, "broker.example"), "", "",
     "no_proxy excludes the broker host broker.example from the proxy, but the MQTT library reads https_proxy "
     "itself"},
    {"NoProxyExcludesUpper", kSsl, Env(kUnset, "http://10.0.0.2:3128", ".example"), "", "", nullptr},
    {"UpperNoProxy", kSsl, Env(kUnset, "http://10.0.0.2:3128", kUnset, "broker.example"), "", "", nullptr},
    {"EmptyNoProxyFallsToUpper", kSsl, Env(kUnset, "http://10.0.0.2:3128", "", "broker.example"), "", "", nullptr},
    {"EmptyLowerAndNoProxy", kSsl, Env("", "http://10.0.0.2:3128", "broker.example"), "", "",
     "no_proxy excludes the broker host broker.example from the proxy, but the MQTT library reads https_proxy "
     "itself and would connect through \"\" as a host name"},
    {"EmptyQuorvaneProxyIsUnset", kSsl, Env(kUnset, "http://10.0.0.2:3128", kUnset, kUnset, ""),
     "http://10.0.0.2:3128", "10.0.0.2:3128", nullptr},
    {"NoProxyOtherHosts", kSsl, Env(kUnset, "http://10.0.0.2:3128", "other.example,10.0.0.0/8"),
     "http://10.0.0.2:3128", "10.0.0.2:3128", nullptr},
    {"QuorvaneProxyOverridesAll", kSsl, Env("http://10.0.0.1:3128", kUnset, "*", kUnset, "http://10.0.0.9:8080"),
     "http://10.0.0.9:8080", "10.0.0.9:8080", nullptr},
    {"QuorvaneProxyNone", kSsl, Env(kUnset, "http://10.0.0.2:3128", kUnset, kUnset, "none"), "", "", nullptr},
    {"QuorvaneProxyNoneUnderLowerCase", kSsl, Env("http://10.0.0.1:3128", kUnset, kUnset, kUnset, "NONE"), "", "",
     "QUORVANE_PROXY=none asks for a direct connection to the broker, but the MQTT library reads https_proxy"},
    {"CredentialsNotLogged", kSsl, Env("http://u:secret@10.0.0.1:3128", kUnset, "*"), "", "",
     "would connect through \"http://***@10.0.0.1:3128\""},
    {"SocksProxy", kSsl, Env(kUnset, "socks5://10.0.0.2:1080"), "socks5://10.0.0.2:1080", "",
     "names a socks5:// proxy"},
    {"BadPort", kSsl, Env(kUnset, "http://10.0.0.2:99999"), "http://10.0.0.2:99999", "",
     "the port is not a number from 1 to 65535"},
    {"NoHost", kSsl, Env(kUnset, "http://:3128"), "http://:3128", "", "no host name"},
    {"IPv6Broker", "ssl://[::1]:8883", Env(kUnset, "http://10.0.0.2:3128"), "http://10.0.0.2:3128", "",
     "cannot name an IPv6 broker address"},
    {"IPv6Proxy", kSsl, Env(kUnset, "http://[::1]:3128"), "http://[::1]:3128", "[::1]:3128", nullptr},
    {"MqttsAndWssTakeHttpsProxy", "wss://broker.example/mqtt", Env(kUnset, "http://10.0.0.2:3128"),
     "http://10.0.0.2:3128", "10.0.0.2:3128", nullptr},
    {"PlatformUrl", "https://platform.example:443/v1/getClientId", Env("http://10.0.0.1:3128"),
     "http://10.0.0.1:3128", "10.0.0.1:3128", nullptr},
    // Plain connections take http_proxy (lower case only), then all_proxy.
    {"PlainTakesHttpProxy", "tcp://broker.example:1883", PlainEnv("http://10.0.0.3:3128"), "http://10.0.0.3:3128",
     "10.0.0.3:3128", nullptr},
    {"PlainWithoutSchemeTakesHttpProxy", "broker.example:1883", PlainEnv("10.0.0.3:3128"), "10.0.0.3:3128",
     "10.0.0.3:3128", nullptr},
    {"PlainFallsBackToAllProxy", "tcp://broker.example:1883", PlainEnv(kUnset, "http://10.0.0.4:3128"),
     "http://10.0.0.4:3128", "10.0.0.4:3128", nullptr},
    {"PlainEmptyHttpProxyFallsToAllProxy", "mqtt://broker.example:1883", PlainEnv("", "http://10.0.0.4:3128"),
     "http://10.0.0.4:3128", "10.0.0.4:3128", nullptr},
    {"PlainEmptyHttpProxy", "mqtt://broker.example:1883", PlainEnv(""), "", "", "http_proxy is set but empty"},
};

class DecisionTable : public ::testing::TestWithParam<DecisionCase> {};

}  // namespace

TEST_P(DecisionTable, BothChannelsGetTheSameProxy) {
    const DecisionCase& c = GetParam();
    EXPECT_EQ(CurlProxyOption(DecideProxy(c.szUri, c.env)), c.szCurl);
    const MqttProxyPlan plan = PlanMqttProxy(c.szUri, c.env);
    EXPECT_EQ(plan.strProxy, c.szMqtt);
    EXPECT_EQ(plan.bTls, UriUsesTls(c.szUri));
    if (c.szRefusal == nullptr) {
        EXPECT_EQ(plan.strRefusal, "");
    } else {
        EXPECT_NE(plan.strRefusal.find(c.szRefusal), std::string::npos) << plan.strRefusal;
        EXPECT_EQ(plan.strProxy, "");
    }
    // The log never shows a password.
    EXPECT_EQ(plan.strRefusal.find("secret"), std::string::npos);
    EXPECT_EQ(plan.strShown.find("secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Environments, DecisionTable, ::testing::ValuesIn(kDecisionCases),
                         [](const ::testing::TestParamInfo<DecisionCase>& testInfo) { return testInfo.param.szName; });

TEST(ProxyDecision, CredentialsAreDecodedOnce) {
    const ProxyDecision decision = DecideProxy(kSsl, Env("http://us%40er:p%3Ass%25@10.0.0.1:3128"));
    EXPECT_TRUE(decision.bUseProxy);
    EXPECT_TRUE(decision.bCredentials);
    EXPECT_EQ(decision.strUser, "us@er");
    EXPECT_EQ(decision.strPassword, "p:ss%");
    EXPECT_EQ(decision.strHost, "10.0.0.1");
    EXPECT_EQ(decision.nPort, 3128);
    EXPECT_EQ(decision.strVariable, "https_proxy");
}

TEST(ProxyDecision, UriHostOfEachForm) {
    EXPECT_EQ(UriHost("ssl://broker.example:8883"), "broker.example");
    EXPECT_EQ(UriHost("broker.example:1883"), "broker.example");
    EXPECT_EQ(UriHost("wss://broker.example/mqtt"), "broker.example");
    EXPECT_EQ(UriHost("https://u:p@platform.example:443/v1"), "platform.example");
    EXPECT_EQ(UriHost("ssl://[::1]:8883"), "[::1]");
}
