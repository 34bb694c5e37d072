// The MQTT library's calls for one client: creation with the trampolines, connect with its
// TLS, proxy and session options, subscribe, unsubscribe, publish, disconnect, destruction.
#include "MQTTClientWrapper.h"

#include <chrono>
#include <cstring>
#include <string>

#include "ClientCertFiles.h"
#include "ConnectFailure.h"
#include "InFlightSettings.h"
#include "LogPrint.h"
#include "ProxySettings.h"
#include "SdkContext.h"
#include "Trampolines.h"

namespace {

// TLS 1.2 at least, whatever the system's OpenSSL configuration allows: the MQTT library
// lowers OpenSSL's security level and ignores its own sslVersion option, so the minimum is
// set through the cipher list. Only suites defined from TLS 1.2 on (AEAD or SHA-2 MACs, with
// forward secrecy) are offered; a TLS 1.0 or 1.1 server finds none it can use and the
// handshake ends before anything is sent. TLS 1.3 keeps OpenSSL's own suites.
constexpr const char* kTls12CipherSuites = "HIGH:!aNULL:!eNULL:!SSLv3:!TLSv1:!PSK:!SRP:!kRSA";

}  // namespace

CMQTTClientWrapper::CMQTTClientWrapper(uint64_t nIdIn, const std::string& strClientIdIn,
                                       const std::string& strServerURIIn)
    : nId(nIdIn), strClientId(strClientIdIn), strServerURI(strServerURIIn) {}

int CMQTTClientWrapper::create() {
    int rc = MQTTClient_create(&hClient, strServerURI.c_str(), strClientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                               nullptr);
    if (rc != MQTTCLIENT_SUCCESS) {
        hClient = nullptr;
        return rc;
    }
    // Without the trampolines the MQTT library would keep every arriving message unread.
    // Their context is this client's id: a call for a client that is gone finds nothing.
    rc = MQTTClient_setCallbacks(hClient, TrampolineContext(nId), &OnConnectionLost, &OnMessageArrived,
                                 &OnDeliveryComplete);
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::create", "MQTTClient_setCallbacks failed! iRet = %d", rc);
        MQTTClient_destroy(&hClient);
        hClient = nullptr;
    }
    return rc;
}

int CMQTTClientWrapper::connect(const MQTTConnectParam& param, bool* pbSessionPresent, int64_t* pnSocket) {
    int rc = MQTTCLIENT_SUCCESS;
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
    // QUORVANE_CA_BUNDLE, or the system store (its file, or on Windows the library's copy).
    const std::string strCaBundle = TrustStorePathSetting();
    ssl.trustStore = strCaBundle.empty() ? nullptr : strCaBundle.c_str();
    ssl.keyStore = strClientCert.empty() ? nullptr : strClientCert.c_str();
    ssl.privateKey = strClientKey.empty() ? nullptr : strClientKey.c_str();
    ssl.privateKeyPassword = nullptr;
    ssl.enabledCipherSuites = kTls12CipherSuites;
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    ssl.ssl_error_cb = &OnSslError;
    ssl.ssl_error_context = TrampolineContext(nId);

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

    ClearSslErrors(nId);
    const auto start = std::chrono::steady_clock::now();
    std::string strTrace;
    int64_t nConnectedSocket = -1;
    {
        TraceCollection trace;
        rc = MQTTClient_connect(hClient, &opts);
        if (rc != MQTTCLIENT_SUCCESS) strTrace = trace.Text();
        nConnectedSocket = trace.Socket();
    }
    if (rc != MQTTCLIENT_SUCCESS) {
        const long nElapsedMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
        QV_LOG_ERROR("CMQTTClientWrapper::connect", "Failed to connect, rc = %d", rc);
        std::string strReason = ConnectFailureReason(rc, SslErrors(nId), nElapsedMs, opts.connectTimeout);
        if (strReason.empty()) strReason = strTrace;
        if (strReason.empty()) strReason = "the MQTT library gave no reason";
        strReason = ExplainTlsFailure(strReason);
        QV_LOG_ERROR("CMQTTClientWrapper::connect", "Failed to connect, reason: %s", strReason.c_str());
        return rc;
    }
    *pbSessionPresent = opts.returned.sessionPresent != 0;
    *pnSocket = nConnectedSocket;
    QV_LOG_INFO("CMQTTClientWrapper::connect", "Connected");
    return MQTTCLIENT_SUCCESS;
}

int CMQTTClientWrapper::disconnect() { return MQTTClient_disconnect(hClient, 0); }

int CMQTTClientWrapper::disconnectLast(bool* pbReceiverStopped) {
    TraceCollection trace;
    const int rc = MQTTClient_disconnect(hClient, 0);
    *pbReceiverStopped = trace.ConnectedBeside() == 0;
    return rc;
}

int CMQTTClientWrapper::subscribe(const std::string& strTopic, int nQos, int* pnGranted) {
    char* apszTopics[1] = {const_cast<char*>(strTopic.c_str())};
    *pnGranted = nQos;
    int rc = MQTTClient_subscribeMany(hClient, 1, apszTopics, pnGranted);
    if (rc == MQTTCLIENT_SUCCESS && *pnGranted == MQTT_BAD_SUBSCRIBE) rc = MQTT_BAD_SUBSCRIBE;
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::subscribe", "Failed to start subscribe, return code %d\n", rc);
    } else if (*pnGranted < nQos) {
        QV_LOG_INFO("CMQTTClientWrapper::subscribe", "subscribed %s with QoS %d, granted QoS %d", strTopic.c_str(),
                    nQos, *pnGranted);
    }
    return rc;
}

int CMQTTClientWrapper::unsubscribe(const std::string& strTopic) {
    const int rc = MQTTClient_unsubscribe(hClient, strTopic.c_str());
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::unsubscribe", "Failed to unsubscribe, return code %d", rc);
    }
    return rc;
}

int CMQTTClientWrapper::check() {
    // Only the worker subscribes and unsubscribes, so the shorter time-out applies to this
    // call alone.
    MQTTClient_setCommandTimeout(hClient, kCheckAnswerMs);
    const int rc = MQTTClient_unsubscribe(hClient, kCheckTopic);
    MQTTClient_setCommandTimeout(hClient, kCommandTimeoutMs);
    return rc;
}

int CMQTTClientWrapper::publish(const OutgoingMessage& message, int nQos, int* pnToken) {
    // The MQTT library only reads the payload. Its token is the message's packet identifier.
    MQTTClient_deliveryToken token = 0;
    const int rc = MQTTClient_publish(hClient, message.strTopic.c_str(), static_cast<int>(message.strPayload.size()),
                                      const_cast<char*>(message.strPayload.data()), nQos, 0,
                                      nQos > 0 ? &token : nullptr);
    *pnToken = token;
    return rc;
}

std::unordered_set<int> CMQTTClientWrapper::pendingTokens() {
    std::unordered_set<int> setPending;
    MQTTClient_deliveryToken* pTokens = nullptr;
    if (MQTTClient_getPendingDeliveryTokens(hClient, &pTokens) == MQTTCLIENT_SUCCESS && pTokens != nullptr) {
        for (int i = 0; pTokens[i] != -1; ++i) setPending.insert(pTokens[i]);
    }
    if (pTokens != nullptr) MQTTClient_free(pTokens);
    return setPending;
}

void CMQTTClientWrapper::destroy() {
    if (hClient != nullptr) MQTTClient_destroy(&hClient);
    hClient = nullptr;
}

void CMQTTClientWrapper::rememberSubscription(const std::string& strTopic, int nQos) {
    for (auto& subscription : vecSubscriptions) {
        if (subscription.first == strTopic) {
            subscription.second = nQos;
            return;
        }
    }
    vecSubscriptions.emplace_back(strTopic, nQos);
}

bool CMQTTClientWrapper::connectedOrConnecting() const {
    if (isUp() || bWorkerInConnect) return true;
    for (const WorkItem& item : dqWork) {
        if (item.eKind == WorkKind::Connect) return true;
    }
    return false;
}

void CMQTTClientWrapper::forgetSubscription(const std::string& strTopic) {
    for (auto it = vecSubscriptions.begin(); it != vecSubscriptions.end(); ++it) {
        if (it->first == strTopic) {
            vecSubscriptions.erase(it);
            return;
        }
    }
}
