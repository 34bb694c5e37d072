#include "MqttPeer.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "LogCapture.h"
#include "TestProcess.h"

namespace quorvane_test {

int ConnectionByte() {
    unsigned char byte = 0xAA;
    const int32_t nCode = Quorvane_isConnected(&byte);
    if (nCode == QUORVANE_E_NULL_ARGUMENT) {
        EXPECT_EQ(byte, 0xAA) << "written although refused";
        return -1;
    }
    EXPECT_EQ(nCode, QUORVANE_OK);
    return byte;
}

bool WaitForLogText(const std::string& strText, std::chrono::milliseconds timeout) {
    // Each try reads the whole capture file again, so text written before this call counts too.
    return WaitUntil([&strText] { return LogCapture::Instance().AnyLineContains(strText); }, timeout);
}

void MessageLog::Add(ReceivedMessage message) {
    {
        std::lock_guard<std::mutex> lock(mtx);
        vecMessages.push_back(std::move(message));
    }
    // Notified after the lock is released, so a woken waiter does not block on it straight away.
    cv.notify_all();
}

bool MessageLog::WaitForCount(size_t nCount, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mtx);
    // The condition is tested before sleeping, so messages that have already arrived count, and
    // more than nCount also satisfies it. After a time-out the result is the condition's last
    // value.
    return cv.wait_for(lock, timeout, [&] { return vecMessages.size() >= nCount; });
}

bool MessageLog::WaitForPayload(const std::string& strPayload, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mtx);
    // Matches the whole payload, not a part of it, on whatever topic it came; the list is searched
    // again at each wake-up.
    return cv.wait_for(lock, timeout, [&] {
        for (const ReceivedMessage& message : vecMessages) {
            if (message.strPayload == strPayload) return true;
        }
        return false;
    });
}

std::vector<ReceivedMessage> MessageLog::Messages() const {
    std::lock_guard<std::mutex> lock(mtx);
    // Returns a copy made under the lock, so the caller can walk it while callbacks go on adding.
    return vecMessages;
}

size_t MessageLog::Count() const {
    std::lock_guard<std::mutex> lock(mtx);
    return vecMessages.size();
}

void AppCallbacks::OnConnectionLost(void* pContext, char* szCause) {
    auto* pApp = static_cast<AppCallbacks*>(pContext);
    {
        // The count and the cause flag change under one lock, so a test woken by the new count
        // also sees the cause that belongs to it.
        std::lock_guard<std::mutex> lock(pApp->mtx);
        ++pApp->nLost;
        pApp->bLastCauseNull = szCause == nullptr;
    }
    pApp->cv.notify_all();
}

void AppCallbacks::OnMessage(void* pContext, char* szTopic, void* pPayload, int32_t nPayloadLen, int32_t nQos) {
    auto* pApp = static_cast<AppCallbacks*>(pContext);
    ReceivedMessage message;
    message.strTopic = szTopic;
    // Copied by length, so null bytes inside the payload survive; with a length of 0 the pointer
    // is not touched and the payload stays empty.
    if (nPayloadLen > 0) message.strPayload.assign(static_cast<const char*>(pPayload), static_cast<size_t>(nPayloadLen));
    message.nQos = nQos;
    pApp->messages.Add(std::move(message));
}

bool AppCallbacks::WaitForConnectionLost(int nCount, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mtx);
    // The count is a running total: with one loss already recorded, waiting for the next one takes
    // nCount 2.
    return cv.wait_for(lock, timeout, [&] { return nLost >= nCount; });
}

int AppCallbacks::ConnectionLostCount() const {
    std::lock_guard<std::mutex> lock(mtx);
    return nLost;
}

bool AppCallbacks::LastCauseWasNull() const {
    std::lock_guard<std::mutex> lock(mtx);
    return bLastCauseNull;
}

PeerClient::PeerClient(const std::string& strUri, const std::string& strClientId, const std::string& strUserName,
                       const std::string& strUserPassword, bool bClean)
    : strUser(strUserName), strPassword(strUserPassword), bCleanSession(bClean) {
    int rc = MQTTClient_create(&hClient, strUri.c_str(), strClientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTCLIENT_SUCCESS) throw std::runtime_error("peer: MQTTClient_create " + std::to_string(rc));
    // Set before Connect, because the library accepts callbacks only while the client is
    // disconnected, and a kept session may deliver queued messages right after connecting. No
    // connection-lost callback is given; Connected asks the library instead.
    rc = MQTTClient_setCallbacks(hClient, this, nullptr, &PeerClient::OnMessage, &PeerClient::OnDeliveryComplete);
    if (rc == MQTTCLIENT_SUCCESS) rc = Connect();
    if (rc != MQTTCLIENT_SUCCESS) {
        // The destructor does not run when a constructor throws, so the handle is released here.
        MQTTClient_destroy(&hClient);
        throw std::runtime_error("peer: cannot connect to " + strUri + ": " + std::to_string(rc));
    }
}

int PeerClient::Connect() {
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.cleansession = bCleanSession ? 1 : 0;
    if (!bCleanSession) {
        // The library's connect settings.
        opts.keepAliveInterval = 60;
        opts.reliable = 0;
        opts.retryInterval = 10;
    }
    // These point into members, which is why the credentials are kept: Reconnect needs them again.
    opts.username = strUser.c_str();
    opts.password = strPassword.c_str();
    opts.connectTimeout = 10;
    opts.MQTTVersion = MQTTVERSION_3_1_1;
    opts.maxInflightMessages = 65535;  // the library's default window of 10 makes bursts crawl
    return MQTTClient_connect(hClient, &opts);
}

int PeerClient::Reconnect() { return Connect(); }

bool PeerClient::Connected() const { return MQTTClient_isConnected(hClient) != 0; }

PeerClient::~PeerClient() {
    // Allows up to 1000 ms for messages in flight to finish before the connection closes.
    if (MQTTClient_isConnected(hClient)) MQTTClient_disconnect(hClient, 1000);
    MQTTClient_destroy(&hClient);
}

int PeerClient::Subscribe(const std::string& strTopic, int nQos) {
    return MQTTClient_subscribe(hClient, strTopic.c_str(), nQos);
}

int PeerClient::Publish(const std::string& strTopic, const std::string& strPayload, int nQos) {
    {
        // Message identifiers are reused: only completions from now on count.
        std::lock_guard<std::mutex> lock(mtxDelivered);
        setDelivered.clear();
        // Set before publishing, since the completion may arrive on another thread before
        // MQTTClient_publish has returned the token. QoS 0 has no acknowledgement to wait for.
        bAwaiting = nQos > 0;
    }
    MQTTClient_deliveryToken token = 0;
    int rc = MQTTClient_publish(hClient, strTopic.c_str(), static_cast<int>(strPayload.size()),
                                const_cast<char*>(strPayload.data()), nQos, 0, &token);
    if (rc == MQTTCLIENT_SUCCESS && nQos > 0) rc = WaitForDelivery(token);
    std::lock_guard<std::mutex> lock(mtxDelivered);
    // Reached after a failure or time-out as well, so a late completion is not collected.
    bAwaiting = false;
    return rc;
}

int PeerClient::WaitForDelivery(MQTTClient_deliveryToken token) {
    // The MQTT library calls OnDeliveryComplete holding its own lock, so its functions are
    // called here without ours.
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits in slices of 20 ms so that a lost connection is noticed early rather than after the
    // full 10 seconds. Delivery is checked first: a message completed just before the connection
    // dropped still counts as a success.
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mtxDelivered);
            const bool bDelivered = cvDelivered.wait_for(lock, std::chrono::milliseconds(20), [&] {
                return setDelivered.count(token) != 0;
            });
            if (bDelivered) {
                setDelivered.erase(setDelivered.find(token));
                return MQTTCLIENT_SUCCESS;
            }
        }
        if (!MQTTClient_isConnected(hClient)) return MQTTCLIENT_DISCONNECTED;
        if (std::chrono::steady_clock::now() >= tEnd) return MQTTCLIENT_FAILURE;
    }
}

void PeerClient::OnDeliveryComplete(void* pContext, MQTTClient_deliveryToken token) {
    auto* pPeer = static_cast<PeerClient*>(pContext);
    {
        std::lock_guard<std::mutex> lock(pPeer->mtxDelivered);
        // Completions outside Publish, such as those of PublishMany, are dropped here.
        if (pPeer->bAwaiting) pPeer->setDelivered.insert(token);
    }
    pPeer->cvDelivered.notify_all();
}

// Sends prefix plus index, so "m" with nCount 3 gives m0, m1 and m2. Stops at the first publish
// that fails; above QoS 0 it then waits up to 10 seconds for the last token only.
int PeerClient::PublishMany(const std::string& strTopic, const std::string& strPrefix, int nCount, int nQos) {
    MQTTClient_deliveryToken token = 0;
    for (int i = 0; i < nCount; ++i) {
        const std::string strPayload = strPrefix + std::to_string(i);
        const int rc = MQTTClient_publish(hClient, strTopic.c_str(), static_cast<int>(strPayload.size()),
                                          const_cast<char*>(strPayload.data()), nQos, 0, &token);
        if (rc != MQTTCLIENT_SUCCESS) return rc;
    }
    return nQos > 0 ? MQTTClient_waitForCompletion(hClient, token, 10000) : MQTTCLIENT_SUCCESS;
}

int PeerClient::OnMessage(void* pContext, char* szTopic, int /*nTopicLen*/, MQTTClient_message* pMessage) {
    auto* pPeer = static_cast<PeerClient*>(pContext);
    ReceivedMessage message;
    message.strTopic = szTopic;
    if (pMessage->payloadlen > 0) {
        message.strPayload.assign(static_cast<const char*>(pMessage->payload),
                                  static_cast<size_t>(pMessage->payloadlen));
    }
    message.nQos = pMessage->qos;
    pPeer->received.Add(std::move(message));
    // Returning 1 tells the library the message was handled, which leaves the message and topic
    // for this callback to free. Both were copied above, so nothing refers to them any more.
    MQTTClient_freeMessage(&pMessage);
    MQTTClient_free(szTopic);
    return 1;
}

}  // namespace quorvane_test
