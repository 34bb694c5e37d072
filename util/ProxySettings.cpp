#include "ProxySettings.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "SystemProxy.h"

namespace {

constexpr int kDefaultProxyPort = 1080;  // libcurl's, for a proxy URL without a port

// Unset and set-but-empty stay distinct: FirstSet treats both alike, but PlanMqttProxy must know
// that an empty variable exists. The value is copied because a later change of the environment may
// invalidate getenv's pointer.
std::optional<std::string> ReadVariable(const char* szName) {
    const char* szValue = std::getenv(szName);
    if (szValue == nullptr) return std::nullopt;
    return std::string(szValue);
}

std::string Lower(std::string strText) {
    // The cast matters: std::tolower is undefined for a negative char, which a byte above 0x7F can
    // be.
    for (char& c : strText) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return strText;
}

bool EqualNoCase(const std::string& strA, const std::string& strB) { return Lower(strA) == Lower(strB); }

// The scheme of a URI, lower case, or empty when it has none.
std::string UriScheme(const std::string& strUri) {
    // Only "://" marks a scheme, so "proxy:3128" has none and its "proxy" is later read as the
    // host.
    const size_t nSep = strUri.find("://");
    return nSep == std::string::npos ? std::string() : Lower(strUri.substr(0, nSep));
}

// The authority of a URI: after "scheme://", up to the first '/', '?' or '#'.
std::string UriAuthority(const std::string& strUri) {
    const size_t nSep = strUri.find("://");
    const size_t nStart = nSep == std::string::npos ? 0 : nSep + 3;
    const size_t nEnd = strUri.find_first_of("/?#", nStart);
    // The end is searched from nStart on, so the slashes of "://" are not taken for the start of a
    // path.
    return strUri.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
}

// "%XX" decoded; a '%' without two hex digits stays as it is, as libcurl keeps it.
std::string PercentDecode(const std::string& strText) {
    std::string strOut;
    for (size_t i = 0; i < strText.size(); ++i) {
        if (strText[i] == '%' && i + 2 < strText.size() && std::isxdigit(static_cast<unsigned char>(strText[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(strText[i + 2]))) {
            // "%40" becomes strtol("40", 16) = 64, the '@'. The loop's own ++i steps over the '%',
            // the line below over the two digits.
            strOut += static_cast<char>(std::strtol(strText.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            strOut += strText[i];
        }
    }
    return strOut;
}

// Every byte but the unreserved ones as "%XX": the MQTT library decodes the credentials and
// splits them off at the first '@', and loops forever on a '%' without two hex digits.
std::string PercentEncode(const std::string& strText) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string strOut;
    for (const char c : strText) {
        const unsigned char by = static_cast<unsigned char>(c);
        if (std::isalnum(by) || c == '-' || c == '.' || c == '_' || c == '~') {
            strOut += c;
        } else {
            strOut += '%';
            // High half first: '@' is 0x40 and gives "%40". The unsigned byte keeps both indexes
            // within 0 to 15.
            strOut += kHex[by >> 4];
            strOut += kHex[by & 0x0F];
        }
    }
    return strOut;
}

// A dotted-quad IPv4 address, strictly four decimal parts of 0 to 255.
bool ParseIpv4(const std::string& strText, uint32_t* pnAddress) {
    uint32_t nAddress = 0;
    size_t nPos = 0;
    for (int nPart = 0; nPart < 4; ++nPart) {
        if (nPart > 0) {
            if (nPos >= strText.size() || strText[nPos] != '.') return false;
            ++nPos;
        }
        const size_t nStart = nPos;
        unsigned nValue = 0;
        // At most three digits are taken, so nValue cannot overflow. In "1000.1.1.1" the fourth
        // digit remains where a '.' is due, and the next part fails.
        while (nPos < strText.size() && std::isdigit(static_cast<unsigned char>(strText[nPos])) && nPos - nStart < 3) {
            nValue = nValue * 10 + static_cast<unsigned>(strText[nPos] - '0');
            ++nPos;
        }
        if (nPos == nStart || nValue > 255) return false;
        nAddress = (nAddress << 8) | nValue;
    }
    // Text after the fourth part, such as a port or a fifth part, makes it no address;
    // NoProxyMatches then treats the host as a name.
    if (nPos != strText.size()) return false;
    *pnAddress = nAddress;
    return true;
}

// One no_proxy entry against an IPv4 host: an address, with an optional "/bits".
bool Ipv4EntryMatches(uint32_t nHost, const std::string& strEntry) {
    std::string strAddress = strEntry;
    int nBits = 32;
    const size_t nSlash = strEntry.find('/');
    if (nSlash != std::string::npos) {
        strAddress = strEntry.substr(0, nSlash);
        nBits = std::atoi(strEntry.c_str() + nSlash + 1);
        if (nBits <= 0) nBits = 32;  // libcurl takes "/0" and garbage as a whole address
    }
    uint32_t nNetwork = 0;
    if (nBits > 32 || !ParseIpv4(strAddress, &nNetwork)) return false;
    const uint32_t nMask = nBits == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> nBits);
    return (nHost & nMask) == (nNetwork & nMask);
}

// One no_proxy entry against a host name: the name itself or a domain it is in.
bool NameEntryMatches(const std::string& strName, std::string strEntry) {
    // One dot at either end carries no meaning here: ".example.com", "example.com." and
    // "example.com" all match the domain itself and the hosts below it.
    if (!strEntry.empty() && strEntry.back() == '.') strEntry.pop_back();
    if (!strEntry.empty() && strEntry.front() == '.') strEntry.erase(0, 1);
    if (strEntry.empty()) return false;
    if (strEntry.size() == strName.size()) return EqualNoCase(strEntry, strName);
    if (strEntry.size() > strName.size()) return false;
    const size_t nTail = strName.size() - strEntry.size();
    return strName[nTail - 1] == '.' && EqualNoCase(strName.substr(nTail), strEntry);
}

// Where the parts of a proxy URL "[scheme://][user[:password]@]host[:port][/...]" lie. The
// user part ends at the last '@' before the host, so that an '@' the user or the password
// holds unencoded stays theirs: this one split serves the platform calls, the broker
// connection and every line that shows the URL.
struct ProxyUrlLayout {
    size_t nAuthorityStart = 0;            // after "scheme://", or 0
    size_t nAt = std::string::npos;        // the '@' that ends the user part, or npos
    std::string strUserInfo;               // before nAt, as written
    std::string strHostPort;               // after nAt (or the whole authority)
};

ProxyUrlLayout LayOutProxyUrl(const std::string& strUrl) {
    ProxyUrlLayout layout;
    const size_t nSep = strUrl.find("://");
    layout.nAuthorityStart = nSep == std::string::npos ? 0 : nSep + 3;
    const std::string strAuthority = UriAuthority(strUrl);
    const size_t nAt = strAuthority.rfind('@');
    if (nAt == std::string::npos) {
        layout.strHostPort = strAuthority;
        return layout;
    }
    layout.nAt = layout.nAuthorityStart + nAt;
    layout.strUserInfo = strAuthority.substr(0, nAt);
    layout.strHostPort = strAuthority.substr(nAt + 1);
    return layout;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// A proxy URL taken apart into the decision's fields; strProblem says what is wrong. The
// password begins after the user part's first ':' (a user name holds no unencoded ':').
void ParseProxyUrl(const std::string& strUrl, ProxyDecision* pDecision) {
    const std::string strScheme = UriScheme(strUrl);
    pDecision->strScheme = strScheme.empty() ? "http" : strScheme;
    const ProxyUrlLayout layout = LayOutProxyUrl(strUrl);
    std::string strAuthority = layout.strHostPort;
    if (layout.nAt != std::string::npos) {
        const std::string& strUserInfo = layout.strUserInfo;
        const size_t nColon = strUserInfo.find(':');
        pDecision->strUser = PercentDecode(strUserInfo.substr(0, nColon));
        if (nColon != std::string::npos) pDecision->strPassword = PercentDecode(strUserInfo.substr(nColon + 1));
        pDecision->bCredentials = !strUserInfo.empty();
    }
    std::string strPort;
    if (!strAuthority.empty() && strAuthority[0] == '[') {
        const size_t nClose = strAuthority.find(']');
        if (nClose == std::string::npos) {
            pDecision->strProblem = "unclosed '[' in the host";
            return;
        }
        pDecision->strHost = strAuthority.substr(0, nClose + 1);
        const std::string strRest = strAuthority.substr(nClose + 1);
        if (!strRest.empty() && strRest[0] != ':') {
            pDecision->strProblem = "text after the host's ']'";
            return;
        }
        if (!strRest.empty()) strPort = strRest.substr(1);
    } else {
        const size_t nColon = strAuthority.find(':');
        pDecision->strHost = strAuthority.substr(0, nColon);
        if (nColon != std::string::npos) strPort = strAuthority.substr(nColon + 1);
    }
    if (pDecision->strHost.empty() || pDecision->strHost == "[]" ||
        pDecision->strHost.find_first_of("@ \t") != std::string::npos) {
        pDecision->strProblem = "no host name";
        return;
    }
    pDecision->nPort = kDefaultProxyPort;
    if (strPort.empty()) return;
    pDecision->bPortGiven = true;
    int nPort = 0;
    for (const char c : strPort) {
        if (!std::isdigit(static_cast<unsigned char>(c)) || nPort > 65535) {
            pDecision->strProblem = "the port is not a number from 1 to 65535";
            return;
        }
        nPort = nPort * 10 + (c - '0');
    }
    if (nPort < 1 || nPort > 65535) {
        pDecision->strProblem = "the port is not a number from 1 to 65535";
        return;
    }
    pDecision->nPort = nPort;
}

// The first of the two variables that is set and not empty: libcurl takes an empty variable
// for an unset one, so an empty https_proxy lets HTTPS_PROXY apply.
const char* FirstSet(const std::optional<std::string>& optLower, const char* szLower,
                     const std::optional<std::string>& optUpper, const char* szUpper,
                     const std::optional<std::string>** ppValue) {
    // *ppValue points into the caller's optional, so the environment passed to DecideProxy must
    // outlive the use of the pointer.
    if (optLower && !optLower->empty()) {
        *ppValue = &optLower;
        return szLower;
    }
    if (optUpper && !optUpper->empty()) {
        *ppValue = &optUpper;
        return szUpper;
    }
    *ppValue = nullptr;
    return nullptr;
}

}  // namespace

const ProxyEnvironment& ProxyEnvironmentSetting() {
    static const ProxyEnvironment env = [] {
        ProxyEnvironment read;
        read.optQuorvaneProxy = ReadVariable("QUORVANE_PROXY");
        if (read.optQuorvaneProxy && read.optQuorvaneProxy->empty()) read.optQuorvaneProxy.reset();
        read.optHttpsProxy = ReadVariable("https_proxy");
        read.optHttpsProxyUpper = ReadVariable("HTTPS_PROXY");
        read.optHttpProxy = ReadVariable("http_proxy");
        read.optAllProxy = ReadVariable("all_proxy");
        read.optAllProxyUpper = ReadVariable("ALL_PROXY");
        read.optNoProxy = ReadVariable("no_proxy");
        read.optNoProxyUpper = ReadVariable("NO_PROXY");
        read.internetSettings = ReadInternetSettings();
        return read;
    }();
    return env;
}

bool UriUsesTls(const std::string& strUri) {
    const std::string strScheme = UriScheme(strUri);
    // A URI without a scheme counts as plain, which makes DecideProxy look at http_proxy for it.
    return strScheme == "https" || strScheme == "ssl" || strScheme == "mqtts" || strScheme == "wss";
}

std::string UriHost(const std::string& strUri) {
    std::string strAuthority = UriAuthority(strUri);
    const size_t nAt = strAuthority.rfind('@');
    if (nAt != std::string::npos) strAuthority.erase(0, nAt + 1);
    if (!strAuthority.empty() && strAuthority[0] == '[') {
        const size_t nClose = strAuthority.find(']');
        // Brackets are kept here too: NoProxyMatches and PlanMqttProxy recognise an IPv6 host by
        // its '['.
        return nClose == std::string::npos ? strAuthority : strAuthority.substr(0, nClose + 1);
    }
    return strAuthority.substr(0, strAuthority.find(':'));
}

bool NoProxyMatches(const std::string& strHost, const std::string& strNoProxy) {
    if (strHost.empty() || strNoProxy.empty()) return false;
    // The star works only as the whole list; as one entry among others it is compared like an
    // ordinary name.
    if (strNoProxy == "*") return true;

    std::string strName = strHost;
    bool bIpv6 = false;
    if (strName[0] == '[') {
        const size_t nClose = strName.find(']');
        if (nClose == std::string::npos) return false;
        strName = strName.substr(1, nClose - 1);
        bIpv6 = true;
    }
    uint32_t nIpv4 = 0;
    // The host's form decides how entries are compared. Nothing is resolved, so an address entry
    // never matches a host given by name, nor the reverse.
    const bool bIpv4 = !bIpv6 && ParseIpv4(strName, &nIpv4);
    if (!bIpv4 && !bIpv6 && strName.back() == '.') strName.pop_back();

    size_t nPos = 0;
    // Each round either passes a comma or leaves the loop, so it ends; leading or doubled commas
    // only produce empty entries, which are skipped.
    while (nPos < strNoProxy.size()) {
        while (nPos < strNoProxy.size() && IsBlank(strNoProxy[nPos])) ++nPos;
        const size_t nStart = nPos;
        while (nPos < strNoProxy.size() && !IsBlank(strNoProxy[nPos]) && strNoProxy[nPos] != ',') ++nPos;
        const std::string strEntry = strNoProxy.substr(nStart, nPos - nStart);
        if (!strEntry.empty()) {
            bool bMatch = false;
            if (bIpv4) {
                bMatch = Ipv4EntryMatches(nIpv4, strEntry);
            } else if (bIpv6) {
                // IPv6 entries are compared as written, without a prefix length.
                bMatch = EqualNoCase(strEntry, strName) || EqualNoCase(strEntry, "[" + strName + "]");
            } else {
                bMatch = NameEntryMatches(strName, strEntry);
            }
            if (bMatch) return true;
        }
        while (nPos < strNoProxy.size() && IsBlank(strNoProxy[nPos])) ++nPos;
        // Like libcurl, a list goes on only after a comma.
        if (nPos >= strNoProxy.size() || strNoProxy[nPos] != ',') break;
        while (nPos < strNoProxy.size() && strNoProxy[nPos] == ',') ++nPos;
    }
    return false;
}

ProxyDecision DecideProxy(const std::string& strUri, const ProxyEnvironment& env) {
    ProxyDecision decision;
    const std::optional<std::string>* pValue = nullptr;
    std::optional<std::string> optSystemProxy;  // what pValue points at when the system's settings decide
    if (env.optQuorvaneProxy && !env.optQuorvaneProxy->empty()) {
        decision.strVariable = "QUORVANE_PROXY";
        if (EqualNoCase(*env.optQuorvaneProxy, "none")) return decision;
        pValue = &env.optQuorvaneProxy;
    } else {
        const std::optional<std::string>* pNoProxy = nullptr;
        const char* szNoProxy = FirstSet(env.optNoProxy, "no_proxy", env.optNoProxyUpper, "NO_PROXY", &pNoProxy);
        // http_proxy has no upper-case twin: libcurl ignores HTTP_PROXY, which CGI servers set
        // from a request header.
        const char* szVariable =
            UriUsesTls(strUri) ? FirstSet(env.optHttpsProxy, "https_proxy", env.optHttpsProxyUpper, "HTTPS_PROXY", &pValue)
                               : FirstSet(env.optHttpProxy, "http_proxy", std::nullopt, "", &pValue);
        if (szVariable == nullptr) {
            szVariable = FirstSet(env.optAllProxy, "all_proxy", env.optAllProxyUpper, "ALL_PROXY", &pValue);
        }
        // Where the environment names no proxy, the system's settings may.
        if (szVariable == nullptr) {
            optSystemProxy = SystemProxyFor(strUri, env.internetSettings);
            if (optSystemProxy) {
                szVariable = "ProxyServer";
                pValue = &optSystemProxy;
            }
        }
        if (szVariable == nullptr) return decision;
        if (pNoProxy != nullptr && NoProxyMatches(UriHost(strUri), **pNoProxy)) {
            decision.strVariable = szNoProxy;
            return decision;
        }
        decision.strVariable = szVariable;
    }
    decision.bUseProxy = true;
    decision.strProxyUrl = **pValue;
    ParseProxyUrl(decision.strProxyUrl, &decision);
    return decision;
}

std::string ProxyUrlForLog(const std::string& strUrl) {
    const ProxyUrlLayout layout = LayOutProxyUrl(strUrl);
    if (layout.nAt == std::string::npos) return strUrl;
    return strUrl.substr(0, layout.nAuthorityStart) + "***" + strUrl.substr(layout.nAt);
}

CurlProxyPlan PlanCurlProxy(const std::string& strUrl, const ProxyEnvironment& env) {
    CurlProxyPlan plan;
    const ProxyDecision decision = DecideProxy(strUrl, env);
    if (!decision.bUseProxy) return plan;
    if (!decision.strProblem.empty()) {
        plan.strRefusal = decision.strVariable + " \"" + ProxyUrlForLog(decision.strProxyUrl) +
                          "\" is not a proxy URL the platform calls can use: " + decision.strProblem;
        return plan;
    }
    // The port only as written: libcurl knows the default of each proxy scheme.
    plan.strProxy = decision.strScheme + "://" + decision.strHost +
                    (decision.bPortGiven ? ":" + std::to_string(decision.nPort) : std::string());
    plan.bCredentials = decision.bCredentials;
    plan.strUser = decision.strUser;
    plan.strPassword = decision.strPassword;
    return plan;
}

MqttProxyPlan PlanMqttProxy(const std::string& strUri, const ProxyEnvironment& env) {
    MqttProxyPlan plan;
    plan.bTls = UriUsesTls(strUri);
    const ProxyDecision decision = DecideProxy(strUri, env);
    if (decision.bUseProxy) {
        const std::string strWhat = decision.strVariable + " \"" + ProxyUrlForLog(decision.strProxyUrl) + "\"";
        if (!decision.strProblem.empty()) {
            plan.strRefusal = strWhat + " is not a proxy URL the broker connection can use: " + decision.strProblem;
        } else if (decision.strScheme != "http") {
            plan.strRefusal = strWhat + " names a " + decision.strScheme +
                              ":// proxy; the MQTT library reaches the broker only through an HTTP proxy (http://)";
        } else if (UriHost(strUri).find('[') != std::string::npos) {
            plan.strRefusal = "the MQTT library cannot name an IPv6 broker address to the proxy of " + strWhat +
                              "; give the broker by host name, or exclude it with no_proxy";
        } else {
            const std::string strHostPort = decision.strHost + ":" + std::to_string(decision.nPort);
            plan.strProxy = decision.bCredentials
                                ? PercentEncode(decision.strUser) + ":" + PercentEncode(decision.strPassword) + "@" +
                                      strHostPort
                                : strHostPort;
            plan.strShown = strHostPort + " (" + decision.strVariable + ")";
        }
        return plan;
    }
    // Handed no proxy, the MQTT library reads this variable itself; set, it would be used
    // (an empty one as a host name), and no option of the library makes it go direct.
    const char* szOwnVariable = plan.bTls ? "https_proxy" : "http_proxy";
    const std::optional<std::string>& optOwn = plan.bTls ? env.optHttpsProxy : env.optHttpProxy;
    if (!optOwn) return plan;
    std::string strWhy;
    std::string strHint;
    if (decision.strVariable == "QUORVANE_PROXY") {
        strWhy = "QUORVANE_PROXY=none asks for a direct connection to the broker";
    } else if (decision.strVariable == "no_proxy" || decision.strVariable == "NO_PROXY") {
        strWhy = decision.strVariable + " excludes the broker host " + UriHost(strUri) + " from the proxy";
        if (plan.bTls) strHint = " and set HTTPS_PROXY instead, which the MQTT library does not read";
    } else {
        strWhy = std::string(szOwnVariable) + " is set but empty, which means no proxy";
    }
    plan.strRefusal = strWhy + ", but the MQTT library reads " + szOwnVariable +
                      " itself and would connect through \"" + ProxyUrlForLog(*optOwn) + "\"" +
                      (optOwn->empty() ? " as a host name" : "") + ": unset " + szOwnVariable +
                      " in the environment the application starts with" + strHint;
    return plan;
}
