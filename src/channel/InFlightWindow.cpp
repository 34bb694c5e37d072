// The in-flight window of a client's QoS 1 and QoS 2 messages: publish waits, bounded, for a
// place in it, and the MQTT library's own list of open messages says which places are free.
#include "MQTTClientWrapper.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <unordered_set>

#include "CallbackLock.h"
#include "InFlightSettings.h"
#include "LogPrint.h"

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
