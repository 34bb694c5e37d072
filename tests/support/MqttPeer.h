// What the message-channel tests need beside the broker:
//   - MessageLog: messages recorded by any thread, with bounded waits;
//   - AppCallbacks: the application's side, a context whose two callbacks record into it;
//   - PeerClient: a second, independent raw Paho client that publishes from outside and
//     receives what the library publishes.
#pragma once

#include <MQTTClient.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "MosquittoBroker.h"
#include "SdkContext.h"
#include "quorvane.h"

namespace quorvane_test {

// Lets the library use the brokers' plain listeners (tcp://), as QUORVANE_ALLOW_PLAINTEXT=1
// does; call before the library first reads the setting. Tests that connect over tcp:// for
// speed and simplicity; what TLS adds is tested over the TLS listeners.
inline void AllowPlaintextBroker() { setenv("QUORVANE_ALLOW_PLAINTEXT", "1", 1); }

// Fills the registration results directly, as a successful Quorvane_register would.
inline void SetRegistration(const std::string& strServerURI, const std::string& strClientId = "qv-test-client",
                            const std::string& strAppKey = kTestAppKey,
                            const std::string& strAppSecret = kTestAppSecret) {
    UpdateSdkContext([&](SdkContext& context) {
        context.strAppKey = strAppKey;
        context.strAppSecret = strAppSecret;
        context.strClientId = strClientId;
        context.strServerURI = strServerURI;
    });
}

struct ReceivedMessage {
    std::string strTopic;
    std::string strPayload;  // the payload bytes, zero bytes included
    int nQos = -1;
};

// The byte Quorvane_isConnected writes (0 connected, 1 not), or -1 when it refuses with
// QUORVANE_E_NULL_ARGUMENT because there is no client; then the byte must be left as it was.
// Any other result fails the test.
int ConnectionByte();
// True when there is a client and Quorvane_isConnected says it is connected.
inline bool Connected() { return ConnectionByte() == 0; }

// True once a captured log line (LogCapture) contains the text; false after the time-out.
bool WaitForLogText(const std::string& strText, std::chrono::milliseconds timeout = std::chrono::seconds(10));

class MessageLog {
public:
    void Add(ReceivedMessage message);
    // True once at least nCount messages have been recorded; false after the time-out.
    bool WaitForCount(size_t nCount, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // True once a message with this payload has been recorded; false after the time-out.
    bool WaitForPayload(const std::string& strPayload,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::vector<ReceivedMessage> Messages() const;
    size_t Count() const;

private:
    mutable std::mutex mtx;
    mutable std::condition_variable cv;
    std::vector<ReceivedMessage> vecMessages;
};

// The application: pass this as pContext together with OnConnectionLost and OnMessage.
struct AppCallbacks {
    MessageLog messages;

    static void OnConnectionLost(void* pContext, char* szCause);
    static void OnMessage(void* pContext, char* szTopic, void* pPayload, int32_t nPayloadLen, int32_t nQos);

    ClientCallbacks Record() { return ClientCallbacks{this, &OnConnectionLost, &OnMessage}; }

    // True once the connection-lost callback has run nCount times; false after the time-out.
    bool WaitForConnectionLost(int nCount = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    int ConnectionLostCount() const;
    bool LastCauseWasNull() const;

private:
    mutable std::mutex mtx;
    mutable std::condition_variable cv;
    int nLost = 0;
    bool bLastCauseNull = true;
};

// Ends the message channel when it goes out of scope. Declared after the objects that the
// callbacks use, it ends the channel before they are destroyed.
struct ChannelGuard {
    ChannelGuard() = default;
    ChannelGuard(const ChannelGuard&) = delete;
    ChannelGuard& operator=(const ChannelGuard&) = delete;
    ~ChannelGuard() {
        Quorvane_disconnect_ex();
        Quorvane_destroy();
    }
};

class PeerClient {
public:
    // Connects to the broker with these credentials; throws std::runtime_error when that
    // fails. A clean session by default; without one the broker keeps the peer's
    // subscriptions and queues its QoS 1 and 2 messages while it is away, as it does for the
    // library's client (same keep-alive and in-memory client state).
    PeerClient(const std::string& strUri, const std::string& strClientId, const std::string& strUser,
               const std::string& strPassword, bool bCleanSession = true);
    ~PeerClient();
    PeerClient(const PeerClient&) = delete;
    PeerClient& operator=(const PeerClient&) = delete;

    // The MQTT library's return code (0 on success; waits for the broker's answer).
    int Subscribe(const std::string& strTopic, int nQos);
    // Publishes; for QoS 1 and 2 waits (bounded) until the broker has taken it.
    int Publish(const std::string& strTopic, const std::string& strPayload, int nQos);
    // Connects again after the connection was lost; the MQTT library's return code.
    int Reconnect();
    bool Connected() const;
    // Publishes strPrefix + "0" .. strPrefix + "<n-1>" without waiting in between, then waits
    // (bounded) until the broker has taken the last one.
    int PublishMany(const std::string& strTopic, const std::string& strPrefix, int nCount, int nQos);

    MessageLog& Received() { return received; }

private:
    static int OnMessage(void* pContext, char* szTopic, int nTopicLen, MQTTClient_message* pMessage);
    static void OnDeliveryComplete(void* pContext, MQTTClient_deliveryToken token);
    // Waits until the broker has taken the message (bounded; MQTTClient_waitForCompletion
    // would poll in steps of 100 ms).
    int WaitForDelivery(MQTTClient_deliveryToken token);

    int Connect();

    MQTTClient hClient = nullptr;
    std::string strUser;
    std::string strPassword;
    bool bCleanSession = true;
    MessageLog received;
    std::mutex mtxDelivered;
    std::condition_variable cvDelivered;
    std::multiset<MQTTClient_deliveryToken> setDelivered;  // completions while Publish waits
    bool bAwaiting = false;
};

}  // namespace quorvane_test
