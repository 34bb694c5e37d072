// The reasons a connect failed: the MQTT library's trace of the attempt, OpenSSL's errors,
// the broker's CONNACK refusal, and the words put before them.
#include "ConnectFailure.h"

#include <MQTTClient.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>


namespace {

std::mutex& g_mtxTrace = *new std::mutex();  // never destroyed: the MQTT library may trace at exit
bool g_bCollectTrace = false;
std::string& g_strTrace = *new std::string();
int64_t g_nSocket = -1;
int g_nConnCount = -1;

// Lines begin with a time stamp: "YYYYMMDD HHMMSS.mmm text".
const char* AfterTimeStamp(const char* szMessage) {
    const char* szText = szMessage;
    for (int nSpaces = 0; nSpaces < 2 && *szText != '\0'; ++szText) {
        if (*szText == ' ') ++nSpaces;
    }
    return *szText != '\0' ? szText : szMessage;
}

void OnTrace(enum MQTTCLIENT_TRACE_LEVELS /*level*/, char* szMessage) {
    if (szMessage == nullptr) return;
    std::lock_guard<std::mutex> lock(g_mtxTrace);
    if (!g_bCollectTrace) return;
    const char* szRc = std::strstr(szMessage, "Posting connect semaphore");
    // Function entry and exit lines name functions, not failures; WANT_READ is no failure.
    const bool bTracePoint = std::strstr(szMessage, ")> ") != nullptr || std::strstr(szMessage, ")< ") != nullptr;
    const bool bError = !bTracePoint && std::strstr(szMessage, "WANT_") == nullptr &&
                        (std::strstr(szMessage, "error") != nullptr || std::strstr(szMessage, "failed") != nullptr);
    // The protocol line of the CONNECT packet names the socket first: "<socket> <client id>
    // -> CONNECT version ...".
    if (std::strstr(szMessage, " -> CONNECT") != nullptr) {
        const char* szText = AfterTimeStamp(szMessage);
        char* szEnd = nullptr;
        const long long nSocket = std::strtoll(szText, &szEnd, 10);
        if (szEnd != szText && *szEnd == ' ' && nSocket > 0) g_nSocket = nSocket;
    }
    // What the MQTT library counts when a disconnect may stop its receiving thread: the
    // clients still connected beside this one; 0 stops the thread, and the disconnect
    // waits for it to end.
    if (const char* szCount = std::strstr(szMessage, "Conn_count is ")) g_nConnCount = std::atoi(szCount + 14);
    if (szRc != nullptr) {
        // "... rc <errno>": 0 when the socket connected.
        const char* szLast = std::strrchr(szMessage, ' ');
        const int nErrno = szLast != nullptr ? std::atoi(szLast + 1) : 0;
        if (nErrno > 0) {
            if (!g_strTrace.empty()) g_strTrace += "; ";
            g_strTrace += std::strerror(nErrno);
        }
    } else if (bError) {
        if (!g_strTrace.empty()) g_strTrace += "; ";
        g_strTrace += AfterTimeStamp(szMessage);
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
        std::lock_guard<std::mutex> lock(g_mtxTrace);
        g_bCollectTrace = true;
        g_strTrace.clear();
        g_nSocket = -1;
        g_nConnCount = -1;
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

int64_t TraceCollection::Socket() const {
    std::lock_guard<std::mutex> lock(g_mtxTrace);
    return g_nSocket;
}

int TraceCollection::ConnectedBeside() const {
    std::lock_guard<std::mutex> lock(g_mtxTrace);
    return g_nConnCount < 0 ? 0 : g_nConnCount;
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

std::string ConnectFailureReason(int rc, const std::string& strSslErrors, long nElapsedMs, int nTimeoutS) {
    if (const char* szMeaning = ConnackMeaning(rc)) return szMeaning;
    return strSslErrors.empty() && nElapsedMs >= nTimeoutS * 1000L - 500
               ? "no answer from the broker within " + std::to_string(nTimeoutS) + " s"
               : strSslErrors;
}
