#include "PushPublisher.h"

#include <unistd.h>

#include <chrono>

namespace qvplatform {

namespace {

constexpr long kCompletionTimeoutMs = 10000;

std::string Describe(const char* szWhat, int rc) {
    const char* szReason = MQTTClient_strerror(rc);
    return std::string(szWhat) + " failed: rc " + std::to_string(rc) +
           (szReason != nullptr ? std::string(" (") + szReason + ")" : std::string());
}

// True while the MQTT library still holds the message (it awaits an acknowledgement).
bool StillOpen(MQTTClient hClient, MQTTClient_deliveryToken token) {
    MQTTClient_deliveryToken* pTokens = nullptr;
    if (MQTTClient_getPendingDeliveryTokens(hClient, &pTokens) != MQTTCLIENT_SUCCESS) return true;
    bool bOpen = false;
    for (int i = 0; pTokens != nullptr && pTokens[i] != -1; ++i) bOpen = bOpen || pTokens[i] == token;
    if (pTokens != nullptr) MQTTClient_free(pTokens);
    return bOpen;
}

}  // namespace

CPushPublisher::CPushPublisher(PublisherSettings s) : settings(std::move(s)) {}

CPushPublisher::~CPushPublisher() {
    if (hClient == nullptr) return;
    if (MQTTClient_isConnected(hClient)) MQTTClient_disconnect(hClient, 1000);
    MQTTClient_destroy(&hClient);
}

void CPushPublisher::OnConnectionLost(void*, char* szCause) {
    if (szCause != nullptr) MQTTClient_free(szCause);
}

int CPushPublisher::OnMessage(void*, char* szTopic, int, MQTTClient_message* pMessage) {
    MQTTClient_freeMessage(&pMessage);
    MQTTClient_free(szTopic);
    return 1;
}

void CPushPublisher::OnDelivered(void* pContext, MQTTClient_deliveryToken token) {
    auto* pSelf = static_cast<CPushPublisher*>(pContext);
    {
        std::lock_guard<std::mutex> lock(pSelf->mtxAck);
        pSelf->nAckedToken = token;
    }
    pSelf->cvAck.notify_all();
}

bool CPushPublisher::EnsureConnected(std::string& strError) {
    if (hClient != nullptr && MQTTClient_isConnected(hClient)) return true;
    if (hClient == nullptr) {
        const std::string strClientId = "quorvane-platform-" + std::to_string(getpid());
        int rc = MQTTClient_create(&hClient, settings.strUri.c_str(), strClientId.c_str(),
                                   MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        // The acknowledgements are read on the MQTT library's thread, which reports each.
        if (rc == MQTTCLIENT_SUCCESS) rc = MQTTClient_setCallbacks(hClient, this, &OnConnectionLost, &OnMessage, &OnDelivered);
        if (rc != MQTTCLIENT_SUCCESS) {
            if (hClient != nullptr) MQTTClient_destroy(&hClient);
            hClient = nullptr;
            strError = Describe(("creating the MQTT client for " + settings.strUri).c_str(), rc);
            return false;
        }
    }
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.keepAliveInterval = 60;
    // A clean session: a message left open by the last connection is not sent again.
    opts.cleansession = 1;
    opts.connectTimeout = 10;
    if (!settings.strUser.empty()) opts.username = settings.strUser.c_str();
    if (!settings.strPassword.empty()) opts.password = settings.strPassword.c_str();
    MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    if (!settings.strCaFile.empty()) ssl.trustStore = settings.strCaFile.c_str();
    if (settings.strUri.compare(0, 6, "ssl://") == 0 || settings.strUri.compare(0, 8, "mqtts://") == 0)
        opts.ssl = &ssl;
    const int rc = MQTTClient_connect(hClient, &opts);
    if (rc != MQTTCLIENT_SUCCESS) {
        strError = Describe(("connecting to " + settings.strUri).c_str(), rc);
        return false;
    }
    return true;
}

PushResult CPushPublisher::Publish(const std::string& strTopic, const std::string& strPayload, int nQos,
                                   std::string& strText, int* pnQosUsed) {
    strText.clear();
    *pnQosUsed = nQos;
    if (!Enabled()) {
        strText = "no broker to publish to (start with --broker-publish-uri or --broker-uri)";
        return PushResult::NotSent;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // A connection lost since the last push shows only when it is used: try once more on a
    // fresh connection then. Only a message that was not sent is sent again.
    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
        if (!EnsureConnected(strText)) return PushResult::NotSent;
        const int nQosSent = nQos == 2 && bQos2AnsweredWithPubAck ? 1 : nQos;
        *pnQosUsed = nQosSent;
        {
            std::lock_guard<std::mutex> ackLock(mtxAck);
            nAckedToken = -1;
        }
        MQTTClient_deliveryToken token = 0;
        const int rc = MQTTClient_publish(hClient, strTopic.c_str(), static_cast<int>(strPayload.size()),
                                          strPayload.data(), nQosSent, 0, &token);
        if (rc != MQTTCLIENT_SUCCESS) {
            strText = Describe("publishing", rc);
            MQTTClient_disconnect(hClient, 0);
            continue;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCompletionTimeoutMs);
        bool bAcked = false;
        for (;;) {
            if (!StillOpen(hClient, token)) {
                if (nQosSent != nQos) strText = "sent with QoS 1: the broker does not complete QoS 2";
                return PushResult::Delivered;
            }
            if (bAcked && nQosSent == 2) {
                // A PUBACK for a QoS 2 message: the broker took it as QoS 1. The MQTT library
                // still waits for a PUBREC and would send it again; the clean session of a new
                // connection drops it.
                bQos2AnsweredWithPubAck = true;
                *pnQosUsed = 1;
                MQTTClient_disconnect(hClient, 0);
                strText = "the broker answered QoS 2 with PUBACK: delivered as QoS 1; later QoS 2 pushes to it are "
                          "sent with QoS 1";
                return PushResult::Delivered;
            }
            if (!MQTTClient_isConnected(hClient) || std::chrono::steady_clock::now() >= deadline) break;
            std::unique_lock<std::mutex> ackLock(mtxAck);
            cvAck.wait_for(ackLock, std::chrono::milliseconds(20), [&] { return nAckedToken == token; });
            bAcked = nAckedToken == token;
        }
        // Not sent again: it may have arrived. The clean session of the next connection
        // drops what the MQTT library still holds of it.
        MQTTClient_disconnect(hClient, 0);
        strText = "sent, but the broker did not acknowledge it within 10 s (it may have arrived; not sent again)";
        return PushResult::Unconfirmed;
    }
    return PushResult::NotSent;
}

}  // namespace qvplatform
