/*
 * Wraps one client handle of the Paho MQTT C library and forwards its events to the application.
 * create() comes first, since the later calls work on the handle it fills; connect() and
 * setCallbacks() both register the static trampolines, so either may follow. The library calls the
 * trampolines on its own threads with the wrapper as context, and they read the application's
 * callbacks under mtxCallbacks. Return codes of the library go back to the caller unchanged.
 */
#include "MQTTClientWrapper.h"

#include "LogPrint.h"
#include "SdkContext.h"

CMQTTClientWrapper::CMQTTClientWrapper(const std::string& strClientIdIn, const std::string& strServerURIIn)
    : strClientId(strClientIdIn), strServerURI(strServerURIIn) {}

// The order matters: the callbacks are cleared first, then the connection is closed, and the
// handle goes last because the two calls before it still need it.
CMQTTClientWrapper::~CMQTTClientWrapper() {
    {
        // A connection-lost callback runs on a thread of its own; let it finish first.
        std::lock_guard<std::recursive_mutex> lock(mtxCallbacks);
        // The trampolines hold this lock while the application's callback runs, so taking it waits
        // for one on another thread. A trampoline that gets the lock afterwards finds null and
        // skips the application.
        fnConnectionLost = nullptr;
        fnMessageArrived = nullptr;
        pContext = nullptr;
    }
    if (hClient != nullptr) {
        // MQTTClient_destroy frees the client but leaves its network connection open; close
        // it at once (no wait for exchanges in progress) so that nothing leaks.
        if (MQTTClient_isConnected(hClient)) MQTTClient_disconnect(hClient, 0);
        MQTTClient_destroy(&hClient);
        hClient = nullptr;
    }
}

// Without persistence, messages in flight are held in memory only and do not outlive the process.
int CMQTTClientWrapper::create() {
    return MQTTClient_create(&hClient, strServerURI.c_str(), strClientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                             nullptr);
}

// The library wants its callbacks set while the client is disconnected, so the first registration
// belongs before MQTTClient_connect. The context is this wrapper, which therefore must not move or
// go away before the handle does.
int CMQTTClientWrapper::registerTrampolines() {
    if (bTrampolinesRegistered) return MQTTCLIENT_SUCCESS;
    const int rc = MQTTClient_setCallbacks(hClient, this, &CMQTTClientWrapper::on_connectionLost,
                                           &CMQTTClientWrapper::on_messageArrived,
                                           &CMQTTClientWrapper::on_deliveryComplete);
    // Set on success only, so that a failed registration is tried again by the next setCallbacks()
    // or connect().
    if (rc == MQTTCLIENT_SUCCESS) bTrampolinesRegistered = true;
    return rc;
}

int CMQTTClientWrapper::setCallbacks(void* pContextIn, ConnectionLostCallback fnConnectionLostIn,
                                     MessageArrivedCallback fnMessageArrivedIn) {
    {
        std::lock_guard<std::recursive_mutex> lock(mtxCallbacks);
        // The three fields change together under the lock, so a trampoline never pairs a new
        // function with an old context. Null functions are allowed and switch that event off. The
        // mutex is recursive, so a callback may replace the callbacks from its own thread.
        pContext = pContextIn;
        fnConnectionLost = fnConnectionLostIn;
        fnMessageArrived = fnMessageArrivedIn;
    }
    // Outside the lock: the MQTT library takes its own lock here, and a trampoline holding
    // ours may be calling into the MQTT library.
    const int rc = registerTrampolines();
    // The new callbacks stay stored even when this fails.
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::setCallbacks", "MQTTClient_setCallbacks failed! iRet = %d", rc);
    }
    return rc;
}

int CMQTTClientWrapper::connect(const MQTTConnectParam& param) {
    // Without the trampolines the MQTT library would keep every arriving message unread.
    int rc = registerTrampolines();
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::connect", "MQTTClient_setCallbacks failed! iRet = %d", rc);
        return rc;
    }

    // Verify the broker's certificate chain and its host name; the trust store is the
    // configured CA bundle, or the system store when none is configured.
    // The initializer's structure version (5) has the verify member (2 or later).
    MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
    const std::string& strCaBundle = CaBundlePathSetting();
    ssl.trustStore = strCaBundle.empty() ? nullptr : strCaBundle.c_str();
    // No key store and no private key: the client presents no certificate of its own and
    // identifies itself by user name and password.
    ssl.keyStore = nullptr;
    ssl.privateKey = nullptr;
    ssl.privateKeyPassword = nullptr;
    ssl.enabledCipherSuites = nullptr;
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;

    // opts and ssl only point into param, strURI and the CA bundle setting, so all of these must
    // stay alive until MQTTClient_connect returns.
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.keepAliveInterval = param.nKeepAliveInterval;
    opts.cleansession = param.nCleanSession;
    // Non-zero lets only one published message be in flight at a time; 0 allows several.
    opts.reliable = param.nReliable;
    opts.will = nullptr;
    opts.username = param.strUserName.c_str();
    opts.password = param.strPassword.c_str();
    opts.connectTimeout = param.nConnectTimeout;
    opts.retryInterval = param.nRetryInterval;
    opts.MQTTVersion = MQTTVERSION_3_1_1;
    opts.ssl = &ssl;

    std::string strURI = param.strServerURI;
    // The library takes non-const char pointers, hence the writable copy instead of param's own
    // string.
    char* apszServerURIs[1] = {strURI.data()};
    if (!strURI.empty()) {
        opts.serverURIcount = 1;
        opts.serverURIs = apszServerURIs;
    } else {
        // With a count of 0 the library connects to the URI given to create(); a non-empty
        // strServerURI in param replaces that one for this connect.
        opts.serverURIcount = 0;
        opts.serverURIs = nullptr;
    }

    QV_LOG_INFO("CMQTTClientWrapper::connect",
                "Connecting, keepAliveInterval = %d, reliable = %d, cleansession = %d, connectTimeout = %d, "
                "retryInterval = %d",
                opts.keepAliveInterval, opts.reliable, opts.cleansession, opts.connectTimeout, opts.retryInterval);

    // Blocks until the broker answers or the attempt fails. Positive codes are the broker's
    // refusal, for example 5 for not authorised; negative ones come from the library.
    rc = MQTTClient_connect(hClient, &opts);
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::connect", "Failed to connect, rc = %d", rc);
        return rc;
    }
    QV_LOG_INFO("CMQTTClientWrapper::connect", "Connected");
    return MQTTCLIENT_SUCCESS;
}

// nTimeoutMs is how long exchanges in progress may take to finish before the connection closes.
int CMQTTClientWrapper::disconnect(int nTimeoutMs) {
    const int rc = MQTTClient_disconnect(hClient, nTimeoutMs);
    if (rc != MQTTCLIENT_SUCCESS) QV_LOG_ERROR("CMQTTClientWrapper::disconnect", "Failed to disconnect, rc = %d", rc);
    return rc;
}

// szTopic must not be null, because a std::string is built from it. The call waits for the
// broker's answer, and a refused subscription comes back as 128.
int CMQTTClientWrapper::subscribe(const char* szTopic, int nQos) {
    const std::string strTopic(szTopic);
    const int rc = MQTTClient_subscribe(hClient, strTopic.c_str(), nQos);
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::subscribe", "Failed to start subscribe, return code %d\n", rc);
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

// The message is not retained, and no delivery token is requested. Success therefore means that
// the library took the message, not that the broker has it; completion shows up only in
// on_deliveryComplete.
int CMQTTClientWrapper::publish(const char* szTopic, int nPayloadLen, const void* pPayload, int nQos) {
    const std::string strTopic(szTopic);
    // The MQTT library only reads the payload.
    const int rc = MQTTClient_publish(hClient, strTopic.c_str(), nPayloadLen, const_cast<void*>(pPayload), nQos, 0,
                                      nullptr);
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::publish", "Failed to publish message, return code %d", rc);
    }
    return rc;
}

bool CMQTTClientWrapper::isConnected() { return MQTTClient_isConnected(hClient) != 0; }

// cause may be null and is freed here after the callback, so an application that needs it later
// must copy it.
void CMQTTClientWrapper::on_connectionLost(void* context, char* cause) {
    auto* pWrapper = static_cast<CMQTTClientWrapper*>(context);
    if (pWrapper != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(pWrapper->mtxCallbacks);
        if (pWrapper->fnConnectionLost != nullptr) pWrapper->fnConnectionLost(pWrapper->pContext, cause);
    }
    if (cause != nullptr) {
        QV_LOG_INFO("CMQTTClientWrapper::on_connectionLost", "connectionLost cause: %s", cause);
        MQTTClient_free(cause);
    }
}

int CMQTTClientWrapper::on_messageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message) {
    auto* pWrapper = static_cast<CMQTTClientWrapper*>(context);
    if (pWrapper != nullptr && message != nullptr) {
        std::lock_guard<std::recursive_mutex> lock(pWrapper->mtxCallbacks);
        if (pWrapper->fnMessageArrived != nullptr) {
            pWrapper->fnMessageArrived(pWrapper->pContext, topicName, message->payload, message->payloadlen,
                                       message->qos);
        }
    }
    if (topicName != nullptr) {
        QV_LOG_INFO("CMQTTClientWrapper::on_messageArrived", "messageArrived topicName = [%s], topicLen = %d",
                    topicName, topicLen);
    }
    // Returning 1 below makes this function responsible for the message and the topic. Both are
    // freed only after the callback and the log line have used them, so the application must copy
    // what it keeps.
    if (message != nullptr) MQTTClient_freeMessage(&message);
    if (topicName != nullptr) MQTTClient_free(topicName);
    // Every message counts as received, with or without an application callback.
    return 1;
}

// Runs for QoS 1 and 2 only; a QoS 0 message has no acknowledgement to report.
void CMQTTClientWrapper::on_deliveryComplete(void* /*context*/, MQTTClient_deliveryToken dt) {
    QV_LOG_INFO("CMQTTClientWrapper::on_deliveryComplete", "deliveryComplete msgID = %d", dt);
}
