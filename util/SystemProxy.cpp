#include "SystemProxy.h"

#include <vector>

#include "AsciiText.h"
#include "ProxySettings.h"

namespace {

constexpr const char* kDefaultPort = "80";  // Windows' for a proxy server named without one

std::string Trim(const std::string& strText) {
    const size_t nStart = strText.find_first_not_of(" \t");
    if (nStart == std::string::npos) return std::string();
    return strText.substr(nStart, strText.find_last_not_of(" \t") - nStart + 1);
}

// The entries of a list separated by ';', blanks around them dropped, empty ones skipped.
std::vector<std::string> SplitList(const std::string& strList) {
    std::vector<std::string> entries;
    size_t nStart = 0;
    while (nStart <= strList.size()) {
        size_t nEnd = strList.find(';', nStart);
        if (nEnd == std::string::npos) nEnd = strList.size();
        const std::string strEntry = Trim(strList.substr(nStart, nEnd - nStart));
        if (!strEntry.empty()) entries.push_back(strEntry);
        nStart = nEnd + 1;
    }
    return entries;
}

// '*' for any run of characters (none included), every other character itself, without case.
bool WildcardMatches(const std::string& strPattern, const std::string& strText) {
    size_t nPattern = 0;
    size_t nText = 0;
    size_t nStar = std::string::npos;
    size_t nStarText = 0;
    while (nText < strText.size()) {
        if (nPattern < strPattern.size() && strPattern[nPattern] == '*') {
            nStar = nPattern++;
            nStarText = nText;
        } else if (nPattern < strPattern.size() &&
                   AsciiLower(strPattern[nPattern]) == AsciiLower(strText[nText])) {
            ++nPattern;
            ++nText;
        } else if (nStar != std::string::npos) {
            nPattern = nStar + 1;
            nText = ++nStarText;
        } else {
            return false;
        }
    }
    while (nPattern < strPattern.size() && strPattern[nPattern] == '*') ++nPattern;
    return nPattern == strPattern.size();
}

// A proxy server entry as a URL: "http://" unless it names a scheme, port 80 unless it names one.
std::string ProxyUrl(const std::string& strEntry) {
    const bool bScheme = strEntry.find("://") != std::string::npos;
    std::string strUrl = bScheme ? strEntry : "http://" + strEntry;
    const size_t nHostStart = strUrl.find("://") + 3;
    const size_t nHostEnd = strUrl.find('/', nHostStart);
    std::string strHostPort =
        strUrl.substr(nHostStart, nHostEnd == std::string::npos ? std::string::npos : nHostEnd - nHostStart);
    const size_t nAt = strHostPort.rfind('@');
    if (nAt != std::string::npos) strHostPort.erase(0, nAt + 1);
    const size_t nClose = strHostPort.rfind(']');
    const size_t nColon = strHostPort.rfind(':');
    const bool bPort = nColon != std::string::npos && (nClose == std::string::npos || nColon > nClose);
    if (!bPort) {
        strUrl.insert(nHostEnd == std::string::npos ? strUrl.size() : nHostEnd, std::string(":") + kDefaultPort);
    }
    return strUrl;
}

// The ProxyServer entry for a URI: the whole value, or in the per-scheme form the entry of
// its scheme ("https" for the TLS schemes, "http" for the others); empty when there is none.
std::string ServerEntryFor(const std::string& strUri, const std::string& strProxyServer) {
    if (strProxyServer.find('=') == std::string::npos) {
        const std::vector<std::string> entries = SplitList(strProxyServer);
        return entries.empty() ? std::string() : entries.front();
    }
    const std::string strWanted = UriUsesTls(strUri) ? "https" : "http";
    for (const std::string& strEntry : SplitList(strProxyServer)) {
        const size_t nEquals = strEntry.find('=');
        if (nEquals != std::string::npos && AsciiLower(Trim(strEntry.substr(0, nEquals))) == strWanted) {
            return Trim(strEntry.substr(nEquals + 1));
        }
    }
    return std::string();
}

}  // namespace

bool ProxyOverrideMatches(const std::string& strHost, const std::string& strOverride) {
    std::string strName = strHost;
    if (strName.size() >= 2 && strName.front() == '[' && strName.back() == ']') {
        strName = strName.substr(1, strName.size() - 2);
    }
    if (strName.empty()) return false;
    for (const std::string& strEntry : SplitList(strOverride)) {
        if (AsciiLower(strEntry) == "<local>") {
            if (strName.find_first_of(".:") == std::string::npos) return true;
        } else if (WildcardMatches(strEntry, strName)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> SystemProxyFor(const std::string& strUri, const InternetSettings& settings) {
    if (!settings.bProxyEnable) return std::nullopt;
    const std::string strEntry = ServerEntryFor(strUri, settings.strProxyServer);
    if (strEntry.empty() || ProxyOverrideMatches(UriHost(strUri), settings.strProxyOverride)) return std::nullopt;
    return ProxyUrl(strEntry);
}

std::string SystemProxyNotFollowed() { return SystemProxyNotFollowed(ReadInternetSettings()); }

std::string SystemProxyNotFollowed(const InternetSettings& settings) {
    std::string strAsked;
    if (!settings.strAutoConfigUrl.empty()) {
        strAsked = "an auto-config script (AutoConfigURL " + settings.strAutoConfigUrl + ")";
    }
    if (settings.bAutoDetect) strAsked += std::string(strAsked.empty() ? "" : " and ") + "automatic detection";
    if (strAsked.empty()) return std::string();
    return "the Internet settings ask for " + strAsked +
           ", which this library does not follow: name the proxy server in the Internet settings (manual proxy "
           "set-up), or set QUORVANE_PROXY or HTTPS_PROXY";
}
