// The proxy decision as a table: a URI and the environment's proxy variables in, the proxy
// (or none) out, for libcurl and in the form the MQTT library parses. The tunnels themselves
// are tested in test_proxy.cpp.
#include <gtest/gtest.h>

#include <cctype>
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
    {"WithoutSchemeOrPort", kSsl, Env("proxy.example"), "http://proxy.example", "proxy.example:1080", nullptr},
    {"TrailingSlash", kSsl, Env("http://proxy.example:8080/"), "http://proxy.example:8080", "proxy.example:8080",
     nullptr},
    {"CredentialsReencoded", kSsl, Env("http://us%40er:p%3Ass%25@10.0.0.1:3128"),
     "http://10.0.0.1:3128", "us%40er:p%3Ass%25@10.0.0.1:3128", nullptr},
    {"BarePercentInPassword", kSsl, Env("http://u:50%off@10.0.0.1:3128"), "http://10.0.0.1:3128",
     "u:50%25off@10.0.0.1:3128", nullptr},
    {"UserWithoutPassword", kSsl, Env("http://u@10.0.0.1:3128"), "http://10.0.0.1:3128", "u:@10.0.0.1:3128",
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
    {"BadPort", kSsl, Env(kUnset, "http://10.0.0.2:99999"), "", "",
     "the port is not a number from 1 to 65535"},
    {"NoHost", kSsl, Env(kUnset, "http://:3128"), "", "", "no host name"},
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
    {"PlainWithoutSchemeTakesHttpProxy", "broker.example:1883", PlainEnv("10.0.0.3:3128"), "http://10.0.0.3:3128",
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
    const CurlProxyPlan curl = PlanCurlProxy(c.szUri, c.env);
    EXPECT_EQ(curl.strProxy, c.szCurl);
    // A value the parser cannot read stops both channels.
    EXPECT_EQ(curl.strRefusal.empty(), DecideProxy(c.szUri, c.env).strProblem.empty()) << curl.strRefusal;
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

// One reading of a proxy URL on both channels: the user part ends at the last '@' before the
// host, the password at its first ':' after the user; %-escapes are decoded once. libcurl gets
// the proxy without its user part and the decoded credentials beside it, the MQTT library
// the credentials encoded again; a line shows the whole user part as "***".
namespace {

struct ProxyUrlCase {
    const char* szName;
    const char* szUrl;
    const char* szCurlProxy;  // CURLOPT_PROXY
    const char* szUser;       // decoded, on both channels
    const char* szPassword;
    const char* szMqttProxy;  // httpsProxy; empty: refused
    const char* szShown;      // the URL in a line
};

const ProxyUrlCase kProxyUrlCases[] = {
    {"plain credentials", "http://u:s3cret@10.0.0.1:3128", "http://10.0.0.1:3128", "u", "s3cret",
     "u:s3cret@10.0.0.1:3128", "http://***@10.0.0.1:3128"},
    {"'@' in the password", "http://u:p@ss@10.0.0.1:3128", "http://10.0.0.1:3128", "u", "p@ss",
     "u:p%40ss@10.0.0.1:3128", "http://***@10.0.0.1:3128"},
    {"'@' in user and password", "http://us@er:p@s@s@h.example:1", "http://h.example:1", "us@er", "p@s@s",
     "us%40er:p%40s%40s@h.example:1", "http://***@h.example:1"},
    {"':' in the password", "http://u:p:ss@h.example:1", "http://h.example:1", "u", "p:ss", "u:p%3Ass@h.example:1",
     "http://***@h.example:1"},
    {"%-escapes", "http://us%40er:p%3Ass%25@h.example:1", "http://h.example:1", "us@er", "p:ss%",
     "us%40er:p%3Ass%25@h.example:1", "http://***@h.example:1"},
    {"%-escapes beside a raw '@'", "http://u%3Ax:p@s%40s@h.example:1", "http://h.example:1", "u:x", "p@s@s",
     "u%3Ax:p%40s%40s@h.example:1", "http://***@h.example:1"},
    {"a bare '%'", "http://u:50%off@h.example:1", "http://h.example:1", "u", "50%off", "u:50%25off@h.example:1",
     "http://***@h.example:1"},
    {"user without password", "http://u@h.example:1", "http://h.example:1", "u", "", "u:@h.example:1",
     "http://***@h.example:1"},
    {"no scheme", "u:p@ss@h.example:1", "http://h.example:1", "u", "p@ss", "u:p%40ss@h.example:1",
     "***@h.example:1"},
    {"no port", "http://u:p@ss@h.example", "http://h.example", "u", "p@ss", "u:p%40ss@h.example:1080",
     "http://***@h.example"},
    {"IPv6 proxy", "http://u:p@ss@[::1]:3128", "http://[::1]:3128", "u", "p@ss", "u:p%40ss@[::1]:3128",
     "http://***@[::1]:3128"},
    {"'@' after the host is no user part", "http://h.example:1/x@y", "http://h.example:1", "", "", "h.example:1",
     "http://h.example:1/x@y"},
    {"socks proxy", "socks5://u:p@ss@h.example:1080", "socks5://h.example:1080", "u", "p@ss", "",
     "socks5://***@h.example:1080"},
};

void PrintTo(const ProxyUrlCase& c, std::ostream* os) { *os << c.szUrl; }

class ProxyUrlTable : public ::testing::TestWithParam<ProxyUrlCase> {};

}  // namespace

TEST_P(ProxyUrlTable, BothChannelsReadTheUrlAlike) {
    const ProxyUrlCase& c = GetParam();
    const ProxyEnvironment env = Env(c.szUrl);
    const bool bCredentials = *c.szUser != '\0';

    const CurlProxyPlan curl = PlanCurlProxy(kSsl, env);
    EXPECT_EQ(curl.strRefusal, "");
    EXPECT_EQ(curl.strProxy, c.szCurlProxy);
    EXPECT_EQ(curl.bCredentials, bCredentials);
    EXPECT_EQ(curl.strUser, c.szUser);
    EXPECT_EQ(curl.strPassword, c.szPassword);

    const MqttProxyPlan mqtt = PlanMqttProxy(kSsl, env);
    EXPECT_EQ(mqtt.strProxy, c.szMqttProxy);
    if (*c.szMqttProxy == '\0') {
        EXPECT_NE(mqtt.strRefusal.find("https_proxy \"" + std::string(c.szShown) + "\" names a"), std::string::npos)
            << mqtt.strRefusal;
    }

    EXPECT_EQ(ProxyUrlForLog(c.szUrl), c.szShown);
    // Where the MQTT library would take the proxy the rules exclude, the refusal shows the URL.
    ProxyEnvironment excluded = env;
    excluded.optNoProxy = "*";
    const std::string strRefusal = PlanMqttProxy(kSsl, excluded).strRefusal;
    EXPECT_NE(strRefusal.find("would connect through \"" + std::string(c.szShown) + "\""), std::string::npos)
        << strRefusal;
    if (*c.szPassword != '\0') {
        EXPECT_EQ(strRefusal.find(c.szPassword), std::string::npos) << strRefusal;
        EXPECT_EQ(mqtt.strShown.find(c.szPassword), std::string::npos) << mqtt.strShown;
    }
}

INSTANTIATE_TEST_SUITE_P(Urls, ProxyUrlTable, ::testing::ValuesIn(kProxyUrlCases),
                         [](const ::testing::TestParamInfo<ProxyUrlCase>& testInfo) {
                             std::string strName;
                             for (const char* p = testInfo.param.szName; *p != '\0'; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) strName += *p;
                                 if (*p == '@') strName += "At";
                                 if (*p == ':') strName += "Colon";
                                 if (*p == '%') strName += "Percent";
                             }
                             return strName;
                         });

// A value neither channel can read stops the platform call too, its user part masked.
TEST(ProxyUrl, UnreadableValueIsRefusedOnThePlatformChannel) {
    const CurlProxyPlan curl = PlanCurlProxy(kSsl, Env(kUnset, "http://u:p@ss@10.0.0.2:99999"));
    EXPECT_EQ(curl.strProxy, "");
    EXPECT_EQ(curl.strRefusal, "HTTPS_PROXY \"http://***@10.0.0.2:99999\" is not a proxy URL the platform calls can "
                               "use: the port is not a number from 1 to 65535");
}

TEST(ProxyDecision, UriHostOfEachForm) {
    EXPECT_EQ(UriHost("ssl://broker.example:8883"), "broker.example");
    EXPECT_EQ(UriHost("broker.example:1883"), "broker.example");
    EXPECT_EQ(UriHost("wss://broker.example/mqtt"), "broker.example");
    EXPECT_EQ(UriHost("https://u:p@platform.example:443/v1"), "platform.example");
    EXPECT_EQ(UriHost("ssl://[::1]:8883"), "[::1]");
}
