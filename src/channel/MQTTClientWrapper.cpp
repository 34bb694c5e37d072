#include "MQTTClientWrapper.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "ClientCertFiles.h"
#include "InFlightSettings.h"
#include "LogPrint.h"
#include "ProxySettings.h"
#include "Reconnect.h"
#include "SdkContext.h"
#include "thread_id.h"

namespace {

// Guards every wrapper's callback fields, callback counts and in-flight count, the
// trampoline targets, the dispatching threads and the retired clients. One mutex for all: a
// trampoline may be called for a wrapper that is being destroyed, so the check that it is
// alive and the use of its fields must share a lock that outlives it. Held only briefly (at
// most while asking which threads still run, see DestroyFinishedClients), never across a
// call out.
std::mutex g_mtxCallbacks;
std::condition_variable g_cvCallbacks;
// Threads waiting on g_cvCallbacks (for callbacks to end, or for a place in the window).
// The trampolines run for every message and acknowledgement, and wake nobody when nobody
// waits.
int g_nCallbackWaiters = 0;

// Waits on g_cvCallbacks as one of the counted waiters; the caller holds the lock.
template <typename Predicate>
void WaitForCallbackState(std::unique_lock<std::mutex>& lock, Predicate pred) {
    ++g_nCallbackWaiters;
    g_cvCallbacks.wait(lock, pred);
    --g_nCallbackWaiters;
}

// Wakes the waiters after a change made under the lock; bWaiters is g_nCallbackWaiters > 0
// as read under that lock.
void NotifyCallbackWaiters(bool bWaiters) {
    if (bWaiters) g_cvCallbacks.notify_all();
}

// The MQTT library's calls that start or stop a client's session run one at a time, across
// all clients: MQTTClient_create, MQTTClient_connect, MQTTClient_disconnect and
// MQTTClient_destroy. Disconnecting or destroying the last connected client stops the
// library's receiving thread, letting go of the library's own lock while it waits: a connect
// of another client begun meanwhile finds the thread still running, does not start one, and
// then waits for an answer that nobody reads; a client created meanwhile is freed with the
// library's list of clients when the last one is destroyed. (A retired client is torn down
// outside the channel's lock, so this can happen beside a connect.) Held while the broker
// is waited for, but never by a callback, nor while waiting for one.
std::mutex g_mtxClientLifetime;

}  // namespace

// The context of one MQTT client's trampolines: its wrapper, or null once the wrapper is
// going. Freed after the MQTT client.
struct TrampolineTarget {
    CMQTTClientWrapper* pWrapper = nullptr;
};

namespace {

// The MQTT library delivers messages on its receiving thread, one process-wide thread for all
// its clients. When the message callback returns, that thread takes the message off the
// client's queue before it lets go of the client, so a client whose callback has returned
// may not be destroyed yet. The thread handles one message at a time: once it has entered the
// callback for another client, or has ended, it is done with the earlier one. For each thread
// that has delivered a message: whose message it delivered last.
std::map<ThreadId, const TrampolineTarget*> g_mapLastDelivery;

// Disconnected clients waiting for the receiving thread to move on, with their targets.
std::vector<std::pair<MQTTClient, TrampolineTarget*>>& RetiredClients() {
    static auto* pRetired = new std::vector<std::pair<MQTTClient, TrampolineTarget*>>();
    return *pRetired;
}

// Records, under g_mtxCallbacks, that the calling thread delivers a message of pTarget. The
// receiving thread delivers message after message for the same client, so the map is written
// only when the client changes: an entry is erased only once its thread has ended, so a
// thread's own last write stands as long as the thread does.
void RecordDelivery(const TrampolineTarget* pTarget) {
    thread_local const ThreadId t_nTid = CurrentThreadId();
    thread_local const TrampolineTarget* t_pLastTarget = nullptr;
    if (t_pLastTarget == pTarget) return;
    g_mapLastDelivery[t_nTid] = pTarget;
    t_pLastTarget = pTarget;
}

// Destroys the retired clients no thread may still be delivering a message of. Called on the
// application's side only, never inside a callback.
void DestroyFinishedClients() {
    std::vector<std::pair<MQTTClient, TrampolineTarget*>> vecFinished;
    {
        // Under the lock: a thread that takes over the number of one that ended must not
        // record a delivery between the look and the erase.
        std::lock_guard<std::mutex> lock(g_mtxCallbacks);
        for (auto it = g_mapLastDelivery.begin(); it != g_mapLastDelivery.end();) {
            it = ThreadRuns(it->first) ? std::next(it) : g_mapLastDelivery.erase(it);
        }
        auto& vecRetired = RetiredClients();
        for (auto it = vecRetired.begin(); it != vecRetired.end();) {
            bool bDelivering = false;
            for (const auto& delivery : g_mapLastDelivery) bDelivering = bDelivering || delivery.second == it->second;
            if (bDelivering) {
                ++it;
            } else {
                vecFinished.push_back(*it);
                it = vecRetired.erase(it);
            }
        }
    }
    for (auto& finished : vecFinished) {
        {
            std::lock_guard<std::mutex> lock(g_mtxClientLifetime);
            MQTTClient_destroy(&finished.first);
        }
        delete finished.second;
    }
}

// Destroys a disconnected client once the receiving thread is done with it: at once, after
// a short wait (the thread ends with the last connected client of the process), or later,
// by the next wrapper that is created or destroyed.
void RetireClient(MQTTClient hClient, TrampolineTarget* pTarget) {
    {
        std::lock_guard<std::mutex> lock(g_mtxCallbacks);
        RetiredClients().emplace_back(hClient, pTarget);
    }
    constexpr int kEndWaitMs = 20;
    for (int nWaitedMs = 0;; nWaitedMs += 2) {
        DestroyFinishedClients();
        {
            std::lock_guard<std::mutex> lock(g_mtxCallbacks);
            bool bPending = false;
            for (const auto& retired : RetiredClients()) bPending = bPending || retired.second == pTarget;
            if (!bPending || nWaitedMs >= kEndWaitMs) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

thread_local CallbackKind t_eCallback = CallbackKind::None;

// Marks the calling thread as inside a callback while the application's code runs.
class CallbackMark {
public:
    explicit CallbackMark(CallbackKind eKind) : ePrevious(t_eCallback) { t_eCallback = eKind; }
    ~CallbackMark() { t_eCallback = ePrevious; }
    CallbackMark(const CallbackMark&) = delete;
    CallbackMark& operator=(const CallbackMark&) = delete;

private:
    CallbackKind ePrevious;
};

// The MQTT library's trace, collected while a connect runs: at error level it reports
// nothing for a refused or reset socket, so the connect raises it to the minimum level for
// its own length and keeps the lines that name a failure.
std::mutex g_mtxTrace;
bool g_bCollectTrace = false;
std::string g_strTrace;

void OnTrace(enum MQTTCLIENT_TRACE_LEVELS /*level*/, char* szMessage) {
    if (szMessage == nullptr) return;
    std::lock_guard<std::mutex> lock(g_mtxTrace);
    if (!g_bCollectTrace) return;
    const char* szRc = std::strstr(szMessage, "Posting connect semaphore");
    // Function entry and exit lines name functions, not failures; WANT_READ is no failure.
    const bool bTracePoint = std::strstr(szMessage, ")> ") != nullptr || std::strstr(szMessage, ")< ") != nullptr;
    const bool bError = !bTracePoint && std::strstr(szMessage, "WANT_") == nullptr &&
                        (std::strstr(szMessage, "error") != nullptr || std::strstr(szMessage, "failed") != nullptr);
    if (szRc != nullptr) {
        // "... rc <errno>": 0 when the socket connected.
        const char* szLast = std::strrchr(szMessage, ' ');
        const int nErrno = szLast != nullptr ? std::atoi(szLast + 1) : 0;
        if (nErrno > 0) {
            if (!g_strTrace.empty()) g_strTrace += "; ";
            g_strTrace += std::strerror(nErrno);
        }
    } else if (bError) {
        // Lines begin with a time stamp: "YYYYMMDD HHMMSS.mmm text".
        const char* szText = szMessage;
        for (int nSpaces = 0; nSpaces < 2 && *szText != '\0'; ++szText) {
            if (*szText == ' ') ++nSpaces;
        }
        if (!g_strTrace.empty()) g_strTrace += "; ";
        g_strTrace += *szText != '\0' ? szText : szMessage;
    }
}

class TraceCollection {
public:
    TraceCollection() {
        static std::once_flag once;
        std::call_once(once, [] { MQTTClient_setTraceCallback(&OnTrace); });
        {
            std::lock_guard<std::mutex> lock(g_mtxTrace);
            g_bCollectTrace = true;
            g_strTrace.clear();
        }
        MQTTClient_setTraceLevel(MQTTCLIENT_TRACE_MINIMUM);
    }
    ~TraceCollection() {
        MQTTClient_setTraceLevel(MQTTCLIENT_TRACE_ERROR);
        std::lock_guard<std::mutex> lock(g_mtxTrace);
        g_bCollectTrace = false;
    }
    TraceCollection(const TraceCollection&) = delete;
    TraceCollection& operator=(const TraceCollection&) = delete;

    std::string Text() const {
        std::lock_guard<std::mutex> lock(g_mtxTrace);
        return g_strTrace;
    }
};

// TLS 1.2 at least, whatever the system's OpenSSL configuration allows: the MQTT library
// lowers OpenSSL's security level and ignores its own sslVersion option, so the minimum is
// set through the cipher list. Only suites defined from TLS 1.2 on (AEAD or SHA-2 MACs, with
// forward secrecy) are offered; a TLS 1.0 or 1.1 server finds none it can use and the
// handshake ends before anything is sent. TLS 1.3 keeps OpenSSL's own suites.
constexpr const char* kTls12CipherSuites = "HIGH:!aNULL:!eNULL:!SSLv3:!TLSv1:!PSK:!SRP:!kRSA";

// Words for what OpenSSL and the MQTT library report about a failed handshake, put before
// their own text.
std::string ExplainTlsFailure(const std::string& strReason) {
    const std::string strHostMark = "X509_check_host for hostname ";
    const size_t nHost = strReason.find(strHostMark);
    if (nHost != std::string::npos) {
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

// The meaning of a CONNACK refusal (MQTT 3.1.1).
const char* ConnackMeaning(int rc) {
    switch (rc) {
    case 1: return "the broker refused the connection: unacceptable protocol version";
    case 2: return "the broker refused the connection: identifier rejected";
    case 3: return "the broker refused the connection: server unavailable";
    case 4: return "the broker refused the connection: bad user name or password";
    case 5: return "the broker refused the connection: not authorised";
    default: return nullptr;
    }
}

}  // namespace

CallbackKind CurrentCallback() { return t_eCallback; }

CMQTTClientWrapper::CMQTTClientWrapper(const std::string& strClientIdIn, const std::string& strServerURIIn,
                                       LossFollowUp fnAfterLossIn)
    : pTarget(new TrampolineTarget{this}),
      strClientId(strClientIdIn),
      strServerURI(strServerURIIn),
      fnAfterLoss(fnAfterLossIn) {
    try {
        thrConnectionLost = std::thread([this] { runConnectionLostCallbacks(); });
    } catch (...) {
        delete pTarget;
        throw;
    }
}

CMQTTClientWrapper::~CMQTTClientWrapper() {
    // A reconnection waiting on the connection-lost thread ends now, so that the join below
    // does not wait for it.
    bClosing.store(true);
    WakeReconnectWaits();
    {
        // From here on the trampolines leave this wrapper alone.
        std::unique_lock<std::mutex> lock(g_mtxCallbacks);
        pTarget->pWrapper = nullptr;
        fnConnectionLost = nullptr;
        fnMessageArrived = nullptr;
        pContext = nullptr;
        bStopLostThread = true;
    }
    cvLostEvents.notify_all();
    thrConnectionLost.join();  // after a connection-lost callback in progress has returned
    waitForCallbacksInProgress();
    if (hClient != nullptr) {
        // MQTTClient_destroy frees the client but leaves its network connection open; close
        // it at once (no wait for exchanges in progress) so that nothing leaks.
        {
            std::lock_guard<std::mutex> lock(g_mtxClientLifetime);
            if (MQTTClient_isConnected(hClient)) MQTTClient_disconnect(hClient, 0);
        }
        RetireClient(hClient, pTarget);
        hClient = nullptr;
    } else {
        delete pTarget;
    }
    DestroyFinishedClients();
}

int CMQTTClientWrapper::create() {
    DestroyFinishedClients();
    std::lock_guard<std::mutex> lock(g_mtxClientLifetime);
    return MQTTClient_create(&hClient, strServerURI.c_str(), strClientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                             nullptr);
}

int CMQTTClientWrapper::registerTrampolines() {
    // setCallbacks (from any thread) and connect (under the channel's lock) may both get here.
    std::lock_guard<std::mutex> lock(mtxTrampolines);
    if (bTrampolinesRegistered) return MQTTCLIENT_SUCCESS;
    const int rc = MQTTClient_setCallbacks(hClient, pTarget, &CMQTTClientWrapper::on_connectionLost,
                                           &CMQTTClientWrapper::on_messageArrived,
                                           &CMQTTClientWrapper::on_deliveryComplete);
    if (rc == MQTTCLIENT_SUCCESS) bTrampolinesRegistered = true;
    return rc;
}

void CMQTTClientWrapper::waitForCallbacksInProgress() {
    const CallbackKind eOwn = CurrentCallback();
    // A callback of the calling thread's own kind is the caller itself. The message thread
    // does not wait for a connection-lost callback: that one may be waiting for a broker's
    // answer, which only the message thread can read.
    const bool bWaitForMessages = eOwn != CallbackKind::MessageArrived;
    const bool bWaitForLost = eOwn == CallbackKind::None;
    std::unique_lock<std::mutex> lock(g_mtxCallbacks);
    WaitForCallbackState(lock, [&] {
        return (!bWaitForMessages || nMessageCallbacksRunning == 0) && (!bWaitForLost || nLostCallbacksRunning == 0);
    });
}

int CMQTTClientWrapper::setCallbacks(void* pContextIn, ConnectionLostCallback fnConnectionLostIn,
                                     MessageArrivedCallback fnMessageArrivedIn, bool bWait) {
    {
        std::lock_guard<std::mutex> lock(g_mtxCallbacks);
        pContext = pContextIn;
        fnConnectionLost = fnConnectionLostIn;
        fnMessageArrived = fnMessageArrivedIn;
    }
    if (bWait) waitForCallbacksInProgress();
    const int rc = registerTrampolines();
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::setCallbacks", "MQTTClient_setCallbacks failed! iRet = %d", rc);
    }
    return rc;
}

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
    return strReason.empty() && nElapsedMs >= nTimeoutS * 1000L - 500
               ? "no answer from the broker within " + std::to_string(nTimeoutS) + " s"
               : strReason;
}

int CMQTTClientWrapper::connect(const MQTTConnectParam& param, bool* pbSessionPresent) {
    // Without the trampolines the MQTT library would keep every arriving message unread.
    int rc = registerTrampolines();
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::connect", "MQTTClient_setCallbacks failed! iRet = %d", rc);
        return rc;
    }

    // Verify the broker's certificate chain and its host name; the trust store is the
    // configured CA bundle, or the system store when none is configured. OpenSSL's reasons
    // for a failed handshake come back through the error callback.
    // Mutual TLS: the client certificate, and its key unless the certificate file holds it.
    // A file that cannot be read fails here, named, rather than as a failed handshake.
    const std::string& strClientCert = ClientCertPathSetting();
    const std::string& strClientKey = ClientKeyPathSetting();
    const std::string strCertProblem = ClientCertFilesProblem(strClientCert, strClientKey);
    if (!strCertProblem.empty()) {
        QV_LOG_ERROR("CMQTTClientWrapper::connect", "%s", strCertProblem.c_str());
        return MQTTCLIENT_FAILURE;
    }
    MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
    const std::string& strCaBundle = CaBundlePathSetting();
    ssl.trustStore = strCaBundle.empty() ? nullptr : strCaBundle.c_str();
    ssl.keyStore = strClientCert.empty() ? nullptr : strClientCert.c_str();
    ssl.privateKey = strClientKey.empty() ? nullptr : strClientKey.c_str();
    ssl.privateKeyPassword = nullptr;
    ssl.enabledCipherSuites = kTls12CipherSuites;
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    ssl.ssl_error_cb = &CMQTTClientWrapper::on_sslError;
    ssl.ssl_error_context = pTarget;

    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.keepAliveInterval = param.nKeepAliveInterval;
    opts.cleansession = param.nCleanSession;
    opts.reliable = param.nReliable;
    opts.will = nullptr;
    opts.username = param.strUserName.c_str();
    opts.password = param.strPassword.c_str();
    opts.connectTimeout = param.nConnectTimeout;
    opts.retryInterval = param.nRetryInterval;
    opts.MQTTVersion = MQTTVERSION_3_1_1;
    opts.ssl = &ssl;
    opts.maxInflightMessages = MqttLibraryInFlightWindow();

    std::string strURI = param.strServerURI;
    char* apszServerURIs[1] = {strURI.data()};
    if (!strURI.empty()) {
        opts.serverURIcount = 1;
        opts.serverURIs = apszServerURIs;
    } else {
        opts.serverURIcount = 0;
        opts.serverURIs = nullptr;
    }
    // The proxy by the same rules as the platform calls', handed over explicitly: left to
    // itself the MQTT library misreads the usual values and ignores no_proxy.
    const MqttProxyPlan proxy = PlanMqttProxy(strURI.empty() ? strServerURI : strURI, ProxyEnvironmentSetting());
    if (!proxy.strRefusal.empty()) {
        QV_LOG_ERROR("CMQTTClientWrapper::connect", "%s", proxy.strRefusal.c_str());
        return MQTTCLIENT_FAILURE;
    }
    if (!proxy.strProxy.empty()) {
        (proxy.bTls ? opts.httpsProxy : opts.httpProxy) = proxy.strProxy.c_str();
        QV_LOG_INFO("CMQTTClientWrapper::connect", "Connecting through the proxy %s", proxy.strShown.c_str());
    }

    QV_LOG_INFO("CMQTTClientWrapper::connect",
                "Connecting, keepAliveInterval = %d, reliable = %d, cleansession = %d, connectTimeout = %d, "
                "retryInterval = %d",
                opts.keepAliveInterval, opts.reliable, opts.cleansession, opts.connectTimeout, opts.retryInterval);

    {
        std::lock_guard<std::mutex> lock(g_mtxCallbacks);
        strSslErrors.clear();
    }
    const auto start = std::chrono::steady_clock::now();
    std::string strTrace;
    {
        TraceCollection trace;
        std::lock_guard<std::mutex> lock(g_mtxClientLifetime);
        rc = MQTTClient_connect(hClient, &opts);
        if (rc != MQTTCLIENT_SUCCESS) strTrace = trace.Text();
    }
    if (rc != MQTTCLIENT_SUCCESS) {
        const long nElapsedMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        QV_LOG_ERROR("CMQTTClientWrapper::connect", "Failed to connect, rc = %d", rc);
        std::string strReason = connectFailureReason(rc, nElapsedMs, opts.connectTimeout);
        if (strReason.empty()) strReason = strTrace;
        if (strReason.empty()) strReason = "the MQTT library gave no reason";
        strReason = ExplainTlsFailure(strReason);
        QV_LOG_ERROR("CMQTTClientWrapper::connect", "Failed to connect, reason: %s", strReason.c_str());
        return rc;
    }
    *pbSessionPresent = opts.returned.sessionPresent != 0;
    QV_LOG_INFO("CMQTTClientWrapper::connect", "Connected");
    return MQTTCLIENT_SUCCESS;
}

int CMQTTClientWrapper::disconnect(int nTimeoutMs) {
    int rc = MQTTCLIENT_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(g_mtxClientLifetime);
        rc = MQTTClient_disconnect(hClient, nTimeoutMs);
    }
    if (rc != MQTTCLIENT_SUCCESS) QV_LOG_ERROR("CMQTTClientWrapper::disconnect", "Failed to disconnect, rc = %d", rc);
    return rc;
}

int CMQTTClientWrapper::subscribe(const char* szTopic, int nQos) {
    std::string strTopic(szTopic);
    char* apszTopics[1] = {strTopic.data()};
    int nGranted = nQos;
    const bool bWasConnected = MQTTClient_isConnected(hClient) != 0;
    int rc = MQTTClient_subscribeMany(hClient, 1, apszTopics, &nGranted);
    if (rc == MQTTCLIENT_SUCCESS && nGranted == MQTT_BAD_SUBSCRIBE) rc = MQTT_BAD_SUBSCRIBE;
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::subscribe", "Failed to start subscribe, return code %d\n", rc);
        // mosquitto answers a filter it finds invalid (such as "/a/#/b") by closing the
        // connection, RabbitMQ a topic its permissions forbid: the MQTT library only reports
        // that no answer came.
        if (rc != MQTT_BAD_SUBSCRIBE && bWasConnected && MQTTClient_isConnected(hClient) == 0) {
            QV_LOG_ERROR("CMQTTClientWrapper::subscribe",
                         "the broker closed the connection in answer to the subscription to %s (a filter it finds "
                         "invalid, or one its permissions forbid)",
                         strTopic.c_str());
        }
    } else if (nGranted < nQos) {
        QV_LOG_ERROR("CMQTTClientWrapper::subscribe", "subscribed %s with QoS %d, granted QoS %d", strTopic.c_str(),
                     nQos, nGranted);
    }
    return rc;
}

int CMQTTClientWrapper::unsubscribe(const char* szTopic) {
    const std::string strTopic(szTopic);
    const int rc = MQTTClient_unsubscribe(hClient, strTopic.c_str());
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::unsubscribe", "Failed to unsubscribe, return code %d", rc);
    }
    return rc;
}

void CMQTTClientWrapper::countOpenMessages(std::unique_lock<std::mutex>& lock) {
    const unsigned long nPublishedBefore = nPublishes;
    const unsigned long nCompletedBefore = nCompletions;
    lock.unlock();
    std::unordered_set<int> setPending;
    MQTTClient_deliveryToken* pTokens = nullptr;
    const bool bListed = MQTTClient_getPendingDeliveryTokens(hClient, &pTokens) == MQTTCLIENT_SUCCESS;
    if (pTokens != nullptr) {
        for (int i = 0; pTokens[i] != -1; ++i) setPending.insert(pTokens[i]);
        MQTTClient_free(pTokens);
    }
    lock.lock();
    if (!bListed) return;
    int nAnsweredWithPubAck = -1;
    for (auto it = mapOpen.begin(); it != mapOpen.end();) {
        const OpenMessage& open = it->second;
        // A message recorded after the list was taken is not in it, yet open.
        const bool bStillOpen = setPending.count(it->first) != 0 || open.nPublishedAt > nPublishedBefore;
        if (!bStillOpen) {
            --anOpen[open.nQos];
            it = mapOpen.erase(it);
            continue;
        }
        // The MQTT library reports a PUBCOMP once it has let go of the message: one that it
        // still holds after a completion was reported was answered with a PUBACK, which ends
        // nothing at QoS 2.
        if (open.nQos == 2 && open.nCompletedAt != 0 && open.nCompletedAt <= nCompletedBefore &&
            setPending.count(it->first) != 0) {
            nAnsweredWithPubAck = it->first;
        }
        ++it;
    }
    if (nAnsweredWithPubAck >= 0 && !bQos2PubAckReported) {
        bQos2PubAckReported = true;
        QV_LOG_ERROR("CMQTTClientWrapper::publish",
                     "the broker answered QoS 2 message msgID = %d with PUBACK: it does not complete QoS 2, and the "
                     "MQTT library keeps such messages open and sends them again; publish at QoS 1 to this broker",
                     nAnsweredWithPubAck);
    }
}

bool CMQTTClientWrapper::waitForWindow(int nQos) {
    const int nLimit = nQos == 1 ? MaxInFlightQos1Setting() : MaxInFlightQos2Setting();
    const int nLimitBoth = MqttLibraryInFlightWindow();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPublishWindowWaitMs);
    std::unique_lock<std::mutex> lock(g_mtxCallbacks);
    const auto fnRoom = [&] { return anOpen[nQos] < nLimit && anOpen[1] + anOpen[2] < nLimitBoth; };
    for (;;) {
        if (!fnRoom()) countOpenMessages(lock);
        if (fnRoom()) break;
        lock.unlock();
        // Without a connection the MQTT library answers at once; no point in waiting.
        const bool bConnected = MQTTClient_isConnected(hClient) != 0;
        lock.lock();
        if (!bConnected) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        // Asked again once a few completions have come (each may free a place), or after a
        // while: a broker that answers QoS 2 with PUBACK reports completions that free none.
        const unsigned long nWakeAt = nCompletions + static_cast<unsigned long>(std::max(1, nLimit / 16));
        ++g_nCallbackWaiters;
        g_cvCallbacks.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(200)),
                                 [&] { return nCompletions >= nWakeAt; });
        --g_nCallbackWaiters;
    }
    ++anOpen[nQos];  // reserved before sending: its completion may come first
    return true;
}

void CMQTTClientWrapper::settlePublished(int nQos, bool bSent, int nMsgId) {
    std::lock_guard<std::mutex> lock(g_mtxCallbacks);
    --anOpen[nQos];  // the place reserved becomes the message's entry, or is given back
    if (!bSent) return;
    auto found = mapOpen.find(nMsgId);
    // The MQTT library gives an identifier again only once its earlier message is done.
    if (found != mapOpen.end()) {
        --anOpen[found->second.nQos];
        mapOpen.erase(found);
    }
    OpenMessage& open = mapOpen[nMsgId];
    open.nQos = nQos;
    open.nPublishedAt = ++nPublishes;
    ++anOpen[nQos];
}

int CMQTTClientWrapper::publish(const char* szTopic, int nPayloadLen, const void* pPayload, int nQos) {
    const std::string strTopic(szTopic);
    const bool bCounted = nQos == 1 || nQos == 2;
    if (bCounted && !waitForWindow(nQos)) {
        QV_LOG_ERROR("CMQTTClientWrapper::publish", "Failed to publish message, return code %d", kPublishWindowFullRc);
        return kPublishWindowFullRc;
    }
    // The MQTT library only reads the payload. Its token is the message's packet identifier.
    MQTTClient_deliveryToken token = 0;
    const int rc = MQTTClient_publish(hClient, strTopic.c_str(), nPayloadLen, const_cast<void*>(pPayload), nQos, 0,
                                      bCounted ? &token : nullptr);
    if (bCounted) settlePublished(nQos, rc == MQTTCLIENT_SUCCESS, token);
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::publish", "Failed to publish message, return code %d", rc);
    }
    return rc;
}

bool CMQTTClientWrapper::isConnected() { return MQTTClient_isConnected(hClient) != 0; }

void CMQTTClientWrapper::rememberSubscription(const std::string& strTopic, int nQos) {
    for (auto& subscription : vecSubscriptions) {
        if (subscription.first == strTopic) {
            subscription.second = nQos;
            return;
        }
    }
    vecSubscriptions.emplace_back(strTopic, nQos);
}

void CMQTTClientWrapper::forgetSubscription(const std::string& strTopic) {
    for (auto it = vecSubscriptions.begin(); it != vecSubscriptions.end(); ++it) {
        if (it->first == strTopic) {
            vecSubscriptions.erase(it);
            return;
        }
    }
}

void CMQTTClientWrapper::runConnectionLostCallbacks() {
    std::unique_lock<std::mutex> lock(g_mtxCallbacks);
    for (;;) {
        cvLostEvents.wait(lock, [this] { return bStopLostThread || !dqLostEvents.empty(); });
        if (bStopLostThread) return;
        LostEvent event = std::move(dqLostEvents.front());
        dqLostEvents.pop_front();
        const ConnectionLostCallback fnLost = fnConnectionLost;
        void* const pAppContext = pContext;
        ++nLostCallbacksRunning;
        lock.unlock();
        if (fnLost != nullptr) {
            CallbackMark mark(CallbackKind::ConnectionLost);
            fnLost(pAppContext, event.bHasCause ? event.strCause.data() : nullptr);
        }
        lock.lock();
        --nLostCallbacksRunning;
        if (g_nCallbackWaiters > 0) g_cvCallbacks.notify_all();
        if (fnAfterLoss != nullptr && !bStopLostThread) {
            lock.unlock();
            fnAfterLoss(*this);
            lock.lock();
        }
    }
}

void CMQTTClientWrapper::on_connectionLost(void* context, char* cause) {
    auto* pTargetIn = static_cast<TrampolineTarget*>(context);
    QV_LOG_INFO("CMQTTClientWrapper::on_connectionLost", "connectionLost cause: %s",
                cause != nullptr ? cause : "(none)");
    {
        std::lock_guard<std::mutex> lock(g_mtxCallbacks);
        if (CMQTTClientWrapper* pWrapper = pTargetIn->pWrapper) {
            LostEvent event;
            event.bHasCause = cause != nullptr;
            if (cause != nullptr) event.strCause = cause;
            pWrapper->dqLostEvents.push_back(std::move(event));
            // Notified under the lock: once the wrapper has let go of its target, its
            // destructor may end it at any moment.
            pWrapper->cvLostEvents.notify_one();
        }
    }
    if (cause != nullptr) MQTTClient_free(cause);
}

int CMQTTClientWrapper::on_messageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message) {
    auto* pTargetIn = static_cast<const TrampolineTarget*>(context);
    CMQTTClientWrapper* pWrapper = nullptr;
    // The MQTT library gives topicLen 0 when the topic holds no NUL byte; one that does would
    // reach the application cut short, as another topic.
    const bool bTopicWhole =
        topicName != nullptr && (topicLen <= 0 || std::strlen(topicName) == static_cast<size_t>(topicLen));
    MessageArrivedCallback fnMessage = nullptr;
    void* pAppContext = nullptr;
    bool bLive = false;
    {
        std::lock_guard<std::mutex> lock(g_mtxCallbacks);
        RecordDelivery(pTargetIn);
        pWrapper = pTargetIn->pWrapper;
        if (pWrapper != nullptr && message != nullptr && bTopicWhole) {
            bLive = true;
            fnMessage = pWrapper->fnMessageArrived;
            pAppContext = pWrapper->pContext;
            ++pWrapper->nMessageCallbacksRunning;
        }
    }
    if (fnMessage != nullptr) {
        CallbackMark mark(CallbackKind::MessageArrived);
        fnMessage(pAppContext, topicName, message->payload, message->payloadlen, message->qos);
    }
    if (bLive) {
        bool bWaiters = false;
        {
            std::lock_guard<std::mutex> lock(g_mtxCallbacks);
            --pWrapper->nMessageCallbacksRunning;
            bWaiters = g_nCallbackWaiters > 0;
        }
        NotifyCallbackWaiters(bWaiters);
    }
    if (topicName != nullptr && !bTopicWhole) {
        QV_LOG_ERROR("CMQTTClientWrapper::on_messageArrived",
                     "messageArrived topicName = [%s], topicLen = %d holds a NUL byte: acknowledged, not delivered",
                     topicName, topicLen);
    } else if (topicName != nullptr) {
        QV_LOG_INFO("CMQTTClientWrapper::on_messageArrived", "messageArrived topicName = [%s], topicLen = %d",
                    topicName, topicLen);
    }
    if (message != nullptr) MQTTClient_freeMessage(&message);
    if (topicName != nullptr) MQTTClient_free(topicName);
    // Every message counts as received, with or without an application callback.
    return 1;
}

void CMQTTClientWrapper::on_deliveryComplete(void* context, MQTTClient_deliveryToken dt) {
    auto* pTargetIn = static_cast<TrampolineTarget*>(context);
    bool bWaiters = false;
    {
        std::lock_guard<std::mutex> lock(g_mtxCallbacks);
        CMQTTClientWrapper* pWrapper = pTargetIn->pWrapper;
        if (pWrapper != nullptr) {
            // Only marked: whether the message is done, the MQTT library's list tells.
            ++pWrapper->nCompletions;
            auto found = pWrapper->mapOpen.find(dt);
            if (found != pWrapper->mapOpen.end() && found->second.nCompletedAt == 0) {
                found->second.nCompletedAt = pWrapper->nCompletions;
            }
        }
        bWaiters = g_nCallbackWaiters > 0;
    }
    NotifyCallbackWaiters(bWaiters);
    QV_LOG_INFO("CMQTTClientWrapper::on_deliveryComplete", "deliveryComplete msgID = %d", dt);
}
