// Which proxy a connection to a URI goes through: libcurl's rules for its proxy variables,
// written once, so that the platform calls and the broker connection take the same road.
// Pure logic: a URI and the environment's values in, a decision out.
#pragma once

#include <optional>
#include <string>

#include "internet_settings.h"

// The proxy variables as the environment holds them: std::nullopt when unset, "" when set
// but empty. The rules take an empty one for unset, as libcurl does; the MQTT library does
// not, which is why the difference is kept.
struct ProxyEnvironment {
    std::optional<std::string> optQuorvaneProxy;   // QUORVANE_PROXY (empty counts as unset)
    std::optional<std::string> optHttpsProxy;      // https_proxy
    std::optional<std::string> optHttpsProxyUpper; // HTTPS_PROXY
    std::optional<std::string> optHttpProxy;       // http_proxy (libcurl never reads HTTP_PROXY)
    std::optional<std::string> optAllProxy;        // all_proxy
    std::optional<std::string> optAllProxyUpper;   // ALL_PROXY
    std::optional<std::string> optNoProxy;         // no_proxy
    std::optional<std::string> optNoProxyUpper;    // NO_PROXY
    // Below all of them, the system's own settings (Windows: the user's Internet settings).
    InternetSettings internetSettings;
};

// The process's proxy variables and the system's settings, read once on first use.
const ProxyEnvironment& ProxyEnvironmentSetting();

// What the rules decide for one URI.
struct ProxyDecision {
    bool bUseProxy = false;
    // The variable that decided: the proxy's, "no_proxy"/"NO_PROXY" when the host is
    // excluded, "QUORVANE_PROXY" for its "none" as well; empty when no variable applies.
    std::string strVariable;
    std::string strProxyUrl;  // bUseProxy: the variable's value as written
    std::string strScheme;    // the proxy's scheme, lower case; "http" when the value has none
    std::string strHost;      // an IPv6 address keeps its brackets
    int nPort = 0;            // 1080 when the value names none, as in libcurl
    bool bPortGiven = false;  // the value names the port
    bool bCredentials = false;
    std::string strUser;      // %-decoded
    std::string strPassword;  // %-decoded
    std::string strProblem;   // non-empty: the value is not a proxy URL this code can read
};

// True for the schemes that run over TLS (https, ssl, mqtts, wss): they take https_proxy.
bool UriUsesTls(const std::string& strUri);

// The host of a URI ("scheme://[user@]host[:port][/...]", or without a scheme), brackets of
// an IPv6 address kept.
std::string UriHost(const std::string& strUri);

// libcurl's no_proxy match: "*" alone matches every host; otherwise a list separated by
// commas (blanks around entries ignored) of host names, which match the host itself and its
// subdomains (a leading and a trailing dot ignored, case ignored), and of IP addresses, with
// an optional "/bits" for IPv4. Entries carry no port.
bool NoProxyMatches(const std::string& strHost, const std::string& strNoProxy);

// The proxy for strUri: QUORVANE_PROXY when set ("none": no proxy) decides alone; otherwise
// no_proxy (else NO_PROXY) may exclude the host, and the proxy is https_proxy (else
// HTTPS_PROXY) for the TLS schemes, http_proxy for the others, else all_proxy (else
// ALL_PROXY), else the one the system's settings name (SystemProxyFor; strVariable
// "ProxyServer"). An empty variable counts as unset.
ProxyDecision DecideProxy(const std::string& strUri, const ProxyEnvironment& env);

// A proxy URL as a line shows it: the whole user part, up to the last '@' before the host,
// as "***" ("http://***@host:port"); a URL without one unchanged.
std::string ProxyUrlForLog(const std::string& strUrl);

// How the platform calls apply the decision through libcurl: the proxy without its user part
// in CURLOPT_PROXY, the decoded credentials in CURLOPT_PROXYUSERNAME and
// CURLOPT_PROXYPASSWORD, so that libcurl reads the URL as the broker connection does.
struct CurlProxyPlan {
    std::string strProxy;  // "scheme://host[:port]", or "" (which keeps libcurl from looking
                           // at the environment itself)
    bool bCredentials = false;
    std::string strUser;      // decoded
    std::string strPassword;  // decoded
    std::string strRefusal;   // non-empty: do not send; the ERROR line's text
};

CurlProxyPlan PlanCurlProxy(const std::string& strUrl, const ProxyEnvironment& env);

// How the broker connection applies the decision through the MQTT library, which takes a
// proxy as "[user:password@]host:port" (credentials %-encoded; it decodes them) in
// httpsProxy for TLS, httpProxy otherwise, and reads https_proxy/http_proxy from the
// environment itself whenever it is handed none.
struct MqttProxyPlan {
    bool bTls = false;       // the value goes to httpsProxy, else to httpProxy
    std::string strProxy;    // empty: hand none
    std::string strShown;    // for the log: "host:port (variable)", without credentials
    std::string strRefusal;  // non-empty: do not connect; the ERROR line's text
};

MqttProxyPlan PlanMqttProxy(const std::string& strUri, const ProxyEnvironment& env);
