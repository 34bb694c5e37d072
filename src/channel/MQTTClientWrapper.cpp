// The wrapper of one MQTT client: its creation and destruction, the application's callbacks,
// connect, disconnect, subscribe and unsubscribe.
#include "MQTTClientWrapper.h"

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "CallbackLock.h"
#include "ClientCertFiles.h"
#include "ConnectFailure.h"
#include "InFlightSettings.h"
#include "LogPrint.h"
#include "ProxySettings.h"
#include "Reconnect.h"
#include "RetiredClients.h"
#include "SdkContext.h"

std::mutex g_mtxCallbacks;
std::condition_variable g_cvCallbacks;
int g_nCallbackWaiters = 0;
std::mutex g_mtxClientLifetime;

namespace {

// TLS 1.2 at least, whatever the system's OpenSSL configuration allows: the MQTT library
// lowers OpenSSL's security level and ignores its own sslVersion option, so the minimum is
// set through the cipher list. Only suites defined from TLS 1.2 on (AEAD or SHA-2 MACs, with
// forward secrecy) are offered; a TLS 1.0 or 1.1 server finds none it can use and the
// handshake ends before anything is sent. TLS 1.3 keeps OpenSSL's own suites.
constexpr const char* kTls12CipherSuites = "HIGH:!aNULL:!eNULL:!SSLv3:!TLSv1:!PSK:!SRP:!kRSA";

}  // namespace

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

bool CMQTTClientWrapper::isConnected() { return MQTTClient_isConnected(hClient) != 0; }
