#include "CRequest.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "AsciiText.h"
#include "ClientCertFiles.h"
#include "LogPrint.h"
#include "ProxySettings.h"
#include "TlsSettings.h"
#include "debug_output.h"
#include "selvane.h"

namespace {

constexpr const char* kBasicPrefix = "Authorization: Basic ";
constexpr long kConnectTimeoutSeconds = 20;
constexpr long kTotalTimeoutSeconds = 30;
constexpr size_t kTraceLineSize = 1024;
constexpr size_t kFirstResponseCapacity = 16 * 1024;  // a power of two, like the limit

// curl_global_init is not thread-safe itself; the first requests may start on several
// threads at once, so it runs exactly once behind a function-local static.
void EnsureCurlGlobalInit() {
    static const CURLcode initResult = curl_global_init(CURL_GLOBAL_DEFAULT);
    (void)initResult;  // on failure curl_easy_init returns null and the request gives 2
}

// The trace data with every "Authorization: Basic <credentials>" shown as "***".
std::string MaskCredentials(const char* pData, size_t nSize) {
    std::string strText(pData, nSize);
    const size_t nPrefixLen = std::strlen(kBasicPrefix);
    size_t nPos = 0;
    while (nPos + nPrefixLen <= strText.size()) {
        if (!StartsWithNoCase(strText.data() + nPos, strText.size() - nPos, kBasicPrefix)) {
            ++nPos;
            continue;
        }
        const size_t nValueStart = nPos + nPrefixLen;
        size_t nValueEnd = strText.find_first_of("\r\n", nValueStart);
        if (nValueEnd == std::string::npos) nValueEnd = strText.size();
        strText.replace(nValueStart, nValueEnd - nValueStart, QV_SECRET_MASK);
        nPos = nValueStart + std::strlen(QV_SECRET_MASK);
    }
    return strText;
}

// libcurl's words for a failed transfer: its error buffer, or the text of the code when the
// buffer stayed empty. Empty for success.
std::string FailureReason(int nResult, const char* szCurlError) {
    if (nResult == CURLE_OK) return std::string();
    std::string strReason =
        szCurlError[0] != '\0' ? std::string(szCurlError) : curl_easy_strerror(static_cast<CURLcode>(nResult));
    while (!strReason.empty() && (strReason.back() == '\n' || strReason.back() == '\r')) strReason.pop_back();
    // OpenSSL's words when the server chose a TLS version below the minimum.
    if (nResult == CURLE_SSL_CONNECT_ERROR && (strReason.find("unsupported protocol") != std::string::npos ||
                                               strReason.find("alert protocol version") != std::string::npos)) {
        strReason = "the server offers only TLS versions below TLS 1.2, which are refused: " + strReason;
    }
    if (nResult == CURLE_TOO_MANY_REDIRECTS) {
        strReason = "the platform redirected more than " + std::to_string(kMaxRedirects) +
                    " times, which is taken for a redirect loop: " + strReason;
    }
    // The write function refuses only an answer past the limit (libcurl never hands it null).
    if (nResult == CURLE_WRITE_ERROR) {
        strReason += ": answer longer than " + std::to_string(kMaxResponseBytes) + " bytes";
    }
    return strReason;
}

}  // namespace

size_t CurlWriteCallback(char* ptr, size_t size, size_t nmemb, void* userdata) {
    if (ptr == nullptr || userdata == nullptr) return static_cast<size_t>(-1);
    std::string& strResp = *static_cast<std::string*>(userdata);
    if (size != 0 && nmemb > kMaxResponseBytes / size) return 0;
    const size_t nBytes = size * nmemb;
    if (nBytes > kMaxResponseBytes - std::min(strResp.size(), kMaxResponseBytes)) return 0;
    // Capacity in powers of two, so that it ends at the limit instead of doubling past it.
    const size_t nNeeded = strResp.size() + nBytes;
    if (nNeeded > strResp.capacity()) {
        size_t nCapacity = std::max(strResp.capacity(), kFirstResponseCapacity);
        while (nCapacity < nNeeded) nCapacity *= 2;
        strResp.reserve(std::min(nCapacity, kMaxResponseBytes));
    }
    strResp.append(ptr, nBytes);
    return nBytes;
}

int CurlTraceCallback(CURL* /*handle*/, curl_infotype type, char* data, size_t size, void* /*userptr*/) {
    std::string strData;
    if (data != nullptr) strData = (type == CURLINFO_HEADER_OUT) ? MaskCredentials(data, size) : std::string(data, size);

    const char* szTag = nullptr;
    switch (type) {
        case CURLINFO_HEADER_IN: szTag = "[HEADER_IN]"; break;
        case CURLINFO_HEADER_OUT: szTag = "[HEADER_OUT]"; break;
        case CURLINFO_DATA_IN: szTag = "[DATA_IN]"; break;
        case CURLINFO_DATA_OUT: szTag = "[DATA_OUT]"; break;
        default: break;
    }
    if (szTag != nullptr) {
        std::fputs(szTag, stdout);
        std::fwrite(strData.data(), 1, strData.size(), stdout);
        std::fputc('\n', stdout);
    }

    // Long data is cut so that the line's closing " \n" always fits the buffer.
    char szLine[kTraceLineSize];
    std::memset(szLine, 0, sizeof(szLine));
    const int nPrefixLen = std::snprintf(szLine, sizeof(szLine), "libcurl  infotype:%d info:", static_cast<int>(type));
    const size_t nRoom = sizeof(szLine) - static_cast<size_t>(nPrefixLen) - 3;  // " \n" and the NUL
    const size_t nShown = strData.size() < nRoom ? strData.size() : nRoom;
    std::snprintf(szLine + nPrefixLen, sizeof(szLine) - static_cast<size_t>(nPrefixLen), "%.*s \n",
                  static_cast<int>(nShown), strData.c_str());
    DebugOutputWrite(szLine);
    return 0;
}

CURLcode PerformHttpPost(const RequestOption& option, const std::string& strUrl, const std::string& strUserPwd,
                         const std::string& strHeader, const std::string& strPostFields, std::string& strResp,
                         CURL* pCurl, char* szErrorBuffer, int* pnHttpStatus) {
    if (pnHttpStatus != nullptr) *pnHttpStatus = 0;
    if (szErrorBuffer != nullptr) {
        szErrorBuffer[0] = '\0';
        curl_easy_setopt(pCurl, CURLOPT_ERRORBUFFER, szErrorBuffer);
    }
    // A client certificate that cannot be read fails the call before anything is sent, with
    // the file named; libcurl would only report a certificate problem.
    const std::string& strClientCert = ClientCertPathSetting();
    const std::string& strClientKey = ClientKeyPathSetting();
    const std::string strCertProblem = ClientCertFilesProblem(strClientCert, strClientKey);
    if (!strCertProblem.empty()) {
        QV_LOG_ERROR("PerformHttpPost", "%s", strCertProblem.c_str());
        if (szErrorBuffer != nullptr) std::snprintf(szErrorBuffer, CURL_ERROR_SIZE, "%s", strCertProblem.c_str());
        curl_easy_cleanup(pCurl);
        return CURLE_SSL_CERTPROBLEM;
    }
    // The proxy by the same rules and the same reading of its URL as the broker connection's,
    // decided once for the URL. A proxy setting that cannot be read fails the call before
    // anything is sent, rather than leave libcurl to read it another way.
    const CurlProxyPlan proxy = PlanCurlProxy(strUrl, ProxyEnvironmentSetting());
    if (!proxy.strRefusal.empty()) {
        QV_LOG_ERROR("PerformHttpPost", "%s", proxy.strRefusal.c_str());
        if (szErrorBuffer != nullptr) std::snprintf(szErrorBuffer, CURL_ERROR_SIZE, "%s", proxy.strRefusal.c_str());
        curl_easy_cleanup(pCurl);
        return CURLE_COULDNT_RESOLVE_PROXY;
    }
    if (option.bTrace) {
        curl_easy_setopt(pCurl, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(pCurl, CURLOPT_DEBUGFUNCTION, CurlTraceCallback);
    }
    curl_slist* pHeaders = nullptr;
    if (!strHeader.empty()) {
        pHeaders = curl_slist_append(nullptr, strHeader.c_str());
        if (pHeaders != nullptr) curl_easy_setopt(pCurl, CURLOPT_HTTPHEADER, pHeaders);
    }
    curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(pCurl, CURLOPT_POST, 1L);
    curl_easy_setopt(pCurl, CURLOPT_USERPWD, strUserPwd.c_str());
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, strPostFields.c_str());
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, CurlWriteCallback);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &strResp);
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYHOST, 2L);
    // TLS 1.2 at least (1.3 included), whatever the system's OpenSSL configuration allows.
    curl_easy_setopt(pCurl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
    curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(pCurl, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A redirect must not take the credentials and the body out of TLS, nor let a plain
    // answer name the broker; anything but https:// fails the transfer.
    curl_easy_setopt(pCurl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // The empty no-proxy list keeps libcurl from applying no_proxy a second time.
    curl_easy_setopt(pCurl, CURLOPT_PROXY, proxy.strProxy.c_str());
    curl_easy_setopt(pCurl, CURLOPT_NOPROXY, "");
    if (proxy.bCredentials) {
        curl_easy_setopt(pCurl, CURLOPT_PROXYUSERNAME, proxy.strUser.c_str());
        curl_easy_setopt(pCurl, CURLOPT_PROXYPASSWORD, proxy.strPassword.c_str());
    }
    // The same trust store as the broker connection's: QUORVANE_CA_BUNDLE, or the system
    // store's file. Only that file: libcurl's built-in CA folder would add back certificates
    // that the bundle replaces.
    const std::string strTrustStore = TrustStorePathSetting();
    if (!strTrustStore.empty()) {
        curl_easy_setopt(pCurl, CURLOPT_CAINFO, strTrustStore.c_str());
        curl_easy_setopt(pCurl, CURLOPT_CAPATH, nullptr);
    }
    // Mutual TLS: without a key file libcurl reads the key from the certificate file.
    if (!strClientCert.empty()) curl_easy_setopt(pCurl, CURLOPT_SSLCERT, strClientCert.c_str());
    if (!strClientKey.empty()) curl_easy_setopt(pCurl, CURLOPT_SSLKEY, strClientKey.c_str());

    const CURLcode result = curl_easy_perform(pCurl);
    long nHttpStatus = 0;
    if (pnHttpStatus != nullptr && curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nHttpStatus) == CURLE_OK) {
        *pnHttpStatus = static_cast<int>(nHttpStatus);
    }
    curl_easy_cleanup(pCurl);
    if (pHeaders != nullptr) curl_slist_free_all(pHeaders);
    return result;
}

int CRequest::SyncRequest(const char* szUrl, const char* szUserPwd, const char* szPostFields, char** ppResp,
                          int* pnRespLen, std::string* pstrError, int* pnHttpStatus) {
    if (szUrl == nullptr || szPostFields == nullptr || ppResp == nullptr || pnRespLen == nullptr) {
        return CURLE_COULDNT_CONNECT;  // 7
    }

    RequestOption option;
    option.bTrace = false;
    std::string strResp;
    std::string strUserPwd;
    std::string strHeader;

    if (szUserPwd != nullptr) {
        strUserPwd = szUserPwd;
        char* szEncoded = nullptr;
        int nEncodedLen = 0;
        const int nRes = Selvane_base64_encode(reinterpret_cast<const unsigned char*>(strUserPwd.data()),
                                               static_cast<int>(strUserPwd.size()), &szEncoded, &nEncodedLen, 0);
        if (nRes == 0) {
            strHeader = std::string(kBasicPrefix) + szEncoded;
            Selvane_free_buffer(szEncoded);
        } else {
            // libcurl then builds the same Basic header from CURLOPT_USERPWD.
            QV_LOG_ERROR("CRequest::SyncRequest", "Base64 encode fail. res=%d", nRes);
        }
    }

    const std::string strPostFields(szPostFields);
    const std::string strUrl(szUrl);
    EnsureCurlGlobalInit();
    int nResult = CURLE_FAILED_INIT;  // 2
    if (pnHttpStatus != nullptr) *pnHttpStatus = 0;
    char szCurlError[CURL_ERROR_SIZE];
    std::memset(szCurlError, 0, sizeof(szCurlError));
    CURL* pCurl = curl_easy_init();
    if (pCurl != nullptr) {
        nResult = PerformHttpPost(option, strUrl, strUserPwd, strHeader, strPostFields, strResp, pCurl, szCurlError,
                                  pnHttpStatus);
    }
    if (pstrError != nullptr) *pstrError = FailureReason(nResult, szCurlError);
    QV_LOG_INFO("CRequest::SyncRequest", "Posts url:%s, code:%d, rspsize:%d", strUrl.c_str(), nResult,
                static_cast<int>(strResp.size()));

    // The answer goes on as the UTF-8 it arrived in: JSON escapes decode to UTF-8, so the texts
    // are converted to the code page only once parsed. Callers read it as C text.
    strResp.resize(std::strlen(strResp.c_str()));

    char* pBuffer = static_cast<char*>(std::malloc(strResp.size() + 1));
    if (pBuffer == nullptr) {
        // No buffer to hand over: a transport failure, never a success without an answer.
        *ppResp = nullptr;
        *pnRespLen = 0;
        if (pstrError != nullptr) *pstrError = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
        return CURLE_OUT_OF_MEMORY;
    }
    std::memset(pBuffer, 0, strResp.size() + 1);
    std::memcpy(pBuffer, strResp.c_str(), strResp.size() + 1);
    *pnRespLen = static_cast<int>(strResp.size());
    *ppResp = pBuffer;
    return nResult;
}
