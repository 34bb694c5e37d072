// The reasons a connect failed: the MQTT library's trace of the attempt, OpenSSL's errors,
// the broker's CONNACK refusal, and the words put before them.
#include "ConnectFailure.h"

#include <MQTTClient.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "CallbackLock.h"

namespace {

// Gathers the pieces from which a failed connect is explained. While a TraceCollection lives,
// OnTrace filters the MQTT library's trace lines into one shared string under g_mtxTrace;
// on_sslError separately appends OpenSSL's errors to the wrapper under g_mtxCallbacks. After a
// failure, connectFailureReason picks a CONNACK meaning, the OpenSSL errors or a timeout, in that
// order. When it returns nothing, connect falls back on the trace, and ExplainTlsFailure then puts
// plainer words before the result.
std::mutex g_mtxTrace;
bool g_bCollectTrace = false;
std::string g_strTrace;

void OnTrace(enum MQTTCLIENT_TRACE_LEVELS /*level*/, char* szMessage) {
    if (szMessage == nullptr) return;
    std::lock_guard<std::mutex> lock(g_mtxTrace);
    // The callback stays registered after a collection ends, so this flag drops lines that belong
    // to no connect.
    if (!g_bCollectTrace) return;
    const char* szRc = std::strstr(szMessage, "Posting connect semaphore");
    // Function entry and exit lines name functions, not failures; WANT_READ is no failure.
    const bool bTracePoint = std::strstr(szMessage, ")> ") != nullptr || std::strstr(szMessage, ")< ") != nullptr;
    const bool bError = !bTracePoint && std::strstr(szMessage, "WANT_") == nullptr &&
                        (std::strstr(szMessage, "error") != nullptr || std::strstr(szMessage, "failed") != nullptr);
    if (szRc != nullptr) {
        // "... rc <errno>": 0 when the socket connected.
        const char* szLast = std::strrchr(szMessage, ' ');
        // A line ending in "rc 111" gives 111, which strerror turns into words; atoi gives 0 for a
        // last word that is no number, and nothing is added.
        const int nErrno = szLast != nullptr ? std::atoi(szLast + 1) : 0;
        if (nErrno > 0) {
            if (!g_strTrace.empty()) g_strTrace += "; ";
            g_strTrace += std::strerror(nErrno);
        }
    } else if (bError) {
        // Lines begin with a time stamp: "YYYYMMDD HHMMSS.mmm text".
        const char* szText = szMessage;
        // The step past the second space still runs before the loop ends, so szText stops on the
        // first character of the text; a line with fewer than two spaces runs to its end and is
        // kept whole.
        for (int nSpaces = 0; nSpaces < 2 && *szText != '\0'; ++szText) {
            if (*szText == ' ') ++nSpaces;
        }
        if (!g_strTrace.empty()) g_strTrace += "; ";
        g_strTrace += *szText != '\0' ? szText : szMessage;
    }
}

// The meaning of a CONNACK refusal (MQTT 3.1.1).
const char* ConnackMeaning(int rc) {
    switch (rc) {
    case 1: return "the broker refused the connection: unacceptable protocol version";
    case 2: return "the broker refused the connection: identifier rejected";
    case 3: return "the broker refused the connection: server unavailable";
    case 4: return "the broker refused the connection: bad user name or password";
    case 5: return "the broker refused the connection: not authorised";
    // Null sends connectFailureReason on to its other sources, as for the MQTT library's own
    // negative codes.
    default: return nullptr;
    }
}

}  // namespace

TraceCollection::TraceCollection() {
    static std::once_flag once;
    std::call_once(once, [] { MQTTClient_setTraceCallback(&OnTrace); });
    {
        // The flag is set and the old text dropped before the level is raised, so the first lines
        // of this attempt are kept.
        std::lock_guard<std::mutex> lock(g_mtxTrace);
        g_bCollectTrace = true;
        g_strTrace.clear();
    }
    MQTTClient_setTraceLevel(MQTTCLIENT_TRACE_MINIMUM);
}

TraceCollection::~TraceCollection() {
    MQTTClient_setTraceLevel(MQTTCLIENT_TRACE_ERROR);
    std::lock_guard<std::mutex> lock(g_mtxTrace);
    g_bCollectTrace = false;
}

std::string TraceCollection::Text() const {
    std::lock_guard<std::mutex> lock(g_mtxTrace);
    return g_strTrace;
}

std::string ExplainTlsFailure(const std::string& strReason) {
    const std::string strHostMark = "X509_check_host for hostname ";
    const size_t nHost = strReason.find(strHostMark);
    if (nHost != std::string::npos) {
        // From "X509_check_host for hostname broker1 failed" this takes "broker1"; without "
        // failed" it takes the rest of the text.
        const size_t nStart = nHost + strHostMark.size();
        const size_t nEnd = strReason.find(" failed", nStart);
        const std::string strHost =
            strReason.substr(nStart, nEnd == std::string::npos ? std::string::npos : nEnd - nStart);
        return "the broker's certificate does not match host name " + strHost + ": " + strReason;
    }
    if (strReason.find("alert handshake failure") != std::string::npos ||
        strReason.find("unsupported protocol") != std::string::npos ||
        strReason.find("alert protocol version") != std::string::npos) {
        return "the broker offers no TLS 1.2 or later, or no cipher suite of TLS 1.2 or later (TLS 1.0 and 1.1 "
               "are refused): " + strReason;
    }
    return strReason;
}

// The destructor clears pWrapper under the same mutex, so an error reported after that is dropped
// instead of reaching a destroyed wrapper.
int CMQTTClientWrapper::on_sslError(const char* str, size_t len, void* u) {
    auto* pTargetIn = static_cast<TrampolineTarget*>(u);
    std::string strText(str, len);
    while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r')) strText.pop_back();
    std::lock_guard<std::mutex> lock(g_mtxCallbacks);
    CMQTTClientWrapper* pWrapper = pTargetIn->pWrapper;
    if (pWrapper == nullptr) return 0;
    if (!pWrapper->strSslErrors.empty()) pWrapper->strSslErrors += "; ";
    pWrapper->strSslErrors += strText;
    return 0;
}

std::string CMQTTClientWrapper::connectFailureReason(int rc, long nElapsedMs, int nTimeoutS) const {
    if (const char* szMeaning = ConnackMeaning(rc)) return szMeaning;
    std::string strReason;
    {
        std::lock_guard<std::mutex> lock(g_mtxCallbacks);
        strReason = strSslErrors;
    }
    // The 500 ms allow for a wait that ends slightly early: with a 10 s timeout, 9500 ms or more
    // counts as no answer. A quicker failure without OpenSSL errors returns an empty string.
    return strReason.empty() && nElapsedMs >= nTimeoutS * 1000L - 500
               ? "no answer from the broker within " + std::to_string(nTimeoutS) + " s"
               : strReason;
}
