// One client of the MQTT library together with the application's callbacks and context. Its
// members are defined by concern: MQTTClientWrapper.cpp (the wrapper itself), InFlightWindow.cpp,
// Subscriptions.cpp, ConnectFailure.cpp, RetiredClients.cpp and Trampolines.cpp.
#pragma once

#include <MQTTClient.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quorvane.h"

// How long Quorvane_publish waits for a place in a full window before it gives up. The
// windows themselves (one for QoS 1, one for QoS 2) are settings: see InFlightSettings.h.
constexpr int kPublishWindowWaitMs = 10000;

// What Quorvane_connect hands to CMQTTClientWrapper::connect; lives for the length of the call.
struct MQTTConnectParam {
    int32_t nKeepAliveInterval = 60;  // seconds; Quorvane_connect gives QUORVANE_KEEPALIVE
    int32_t nCleanSession = 0;
    int32_t nReliable = 0;
    std::string strUserName;  // the app key
    std::string strPassword;  // the app secret; never logged
    int32_t nConnectTimeout = 20;  // seconds
    int32_t nRetryInterval = 10;   // seconds
    std::string strServerURI;
};

// Which of the library's callbacks the calling thread is inside, if any.
enum class CallbackKind { None, ConnectionLost, MessageArrived };
CallbackKind CurrentCallback();

// What CMQTTClientWrapper::publish returns, beside the MQTT library's codes, when the
// in-flight window of its QoS stayed full for kPublishWindowWaitMs.
constexpr int kPublishWindowFullRc = QUORVANE_E_PUBLISH_WINDOW_FULL;

// What the MQTT library hands back to the trampolines (see CallbackLock.h). It lives
// as long as the MQTT client, which may be longer than the wrapper.
struct TrampolineTarget;

class CMQTTClientWrapper;
// What the connection-lost thread does after the application's connection-lost callback has
// returned (the channel's reconnection), with the wrapper whose connection was lost.
using LossFollowUp = void (*)(CMQTTClientWrapper& wrapper);

class CMQTTClientWrapper {
public:
    CMQTTClientWrapper(const std::string& strClientIdIn, const std::string& strServerURIIn,
                       LossFollowUp fnAfterLossIn = nullptr);
    // Silences the callbacks, waits for callbacks still running on other threads, closes a
    // connection that is still open and destroys the MQTT client. When another client of the
    // MQTT library keeps its receiving thread running, that thread may still be finishing a
    // message of this client after the callback has returned: the MQTT client is then
    // destroyed later, once that thread has moved on (see RetireClient). Not to be run from
    // inside one of this wrapper's callbacks.
    ~CMQTTClientWrapper();
    CMQTTClientWrapper(const CMQTTClientWrapper&) = delete;
    CMQTTClientWrapper& operator=(const CMQTTClientWrapper&) = delete;

    // MQTTClient_create without persistence; returns the MQTT library's code.
    int create();
    bool hasClient() const { return hClient != nullptr; }

    // Store the application's callbacks and context; once this has returned, nothing reaches
    // the callbacks it replaced (it waits for a callback running on another thread; from
    // inside the message callback it does not wait for a connection-lost callback, which
    // may itself be waiting for the message thread). The trampolines are registered with
    // the MQTT library the first time only: they and their context never change.
    // bWait false leaves the wait to the wrapper's destruction, for a caller that holds the
    // channel's lock, which a connection-lost callback may be waiting for.
    // Returns the MQTT library's code.
    int setCallbacks(void* pContextIn, ConnectionLostCallback fnConnectionLostIn,
                     MessageArrivedCallback fnMessageArrivedIn, bool bWait = true);
    // Connects; on failure writes the reason that the MQTT library or TLS gave. On success
    // *pbSessionPresent tells whether the broker kept this client's session.
    int connect(const MQTTConnectParam& param, bool* pbSessionPresent);
    int disconnect(int nTimeoutMs);
    // Returns the MQTT library's code, or MQTT_BAD_SUBSCRIBE (128) when the broker refused.
    int subscribe(const char* szTopic, int nQos);
    int unsubscribe(const char* szTopic);
    // Waits (bounded) for a place in the in-flight window of its QoS first; returns the MQTT
    // library's code or kPublishWindowFullRc.
    int publish(const char* szTopic, int nPayloadLen, const void* pPayload, int nQos);
    bool isConnected();

    // The channel epoch (Reconnect.h) in which the application last connected this client, or
    // kNoEpoch; only such a connection is reconnected by the library after a loss.
    static constexpr uint64_t kNoEpoch = ~uint64_t{0};
    void setConnectedEpoch(uint64_t nEpoch) { nConnectedEpoch.store(nEpoch); }
    uint64_t connectedEpoch() const { return nConnectedEpoch.load(); }
    // Set once the wrapper is being destroyed; a reconnection of its connection then ends.
    const std::atomic<bool>& closing() const { return bClosing; }

    // The topics subscribed through this client, with the QoS asked for, in the order of
    // their first subscription; sent again when the broker has lost the session. Touched
    // under the channel's lock only (see ChannelLock in exports_mqtt.cpp).
    void rememberSubscription(const std::string& strTopic, int nQos);
    void forgetSubscription(const std::string& strTopic);
    const std::vector<std::pair<std::string, int>>& subscriptions() const { return vecSubscriptions; }

    // Trampolines registered with the MQTT library; their context is the TrampolineTarget.
    static void on_connectionLost(void* context, char* cause);
    static int on_messageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message);
    static void on_deliveryComplete(void* context, MQTTClient_deliveryToken dt);

private:
    int registerTrampolines();
    // The thread on which the application's connection-lost callback runs, followed by
    // fnAfterLoss. The MQTT library stops reading from the network until its own
    // connection-lost thread returns (for up to 5 s, then it carries on regardless), so a
    // callback that reconnects and subscribes there would wait for answers nobody reads; the
    // trampoline hands each loss over to this thread and returns at once.
    void runConnectionLostCallbacks();
    // Waits until no callback that may have read the replaced callbacks runs on another thread.
    void waitForCallbacksInProgress();
    bool waitForWindow(int nQos);
    // After MQTTClient_publish: the place reserved becomes the message's entry, or is freed.
    void settlePublished(int nQos, bool bSent, int nMsgId);
    // Sets the counts from the MQTT library's own list of open messages; the caller holds
    // the lock on g_mtxCallbacks, which is let go meanwhile.
    void countOpenMessages(std::unique_lock<std::mutex>& lock);
    std::string connectFailureReason(int rc, long nElapsedMs, int nTimeoutS) const;
    static int on_sslError(const char* str, size_t len, void* u);

    MQTTClient hClient = nullptr;
    TrampolineTarget* pTarget = nullptr;  // handed over with hClient when the wrapper goes
    const std::string strClientId;
    // The callback fields, the counts of callbacks running and the in-flight count are
    // guarded by one process-wide mutex (see CallbackLock.h), which is never held
    // while the application's code or the MQTT library runs.
    ConnectionLostCallback fnConnectionLost = nullptr;
    MessageArrivedCallback fnMessageArrived = nullptr;
    void* pContext = nullptr;
    const std::string strServerURI;

    int nLostCallbacksRunning = 0;
    int nMessageCallbacksRunning = 0;
    // The QoS 1 and 2 messages published through this client that the MQTT library may still
    // hold, by packet identifier. What is open is what the MQTT library still holds; it is
    // asked (countOpenMessages) whenever these counts reach a window, so they may count a
    // message that has completed since, never miss one that is open: the MQTT library's own
    // window, both together, then never fills.
    struct OpenMessage {
        int nQos = 0;
        unsigned long nPublishedAt = 0;  // nPublishes after it was recorded
        unsigned long nCompletedAt = 0;  // nCompletions when a completion was reported; 0: none
    };
    std::unordered_map<int, OpenMessage> mapOpen;
    int anOpen[3] = {0, 0, 0};  // by QoS: entries of mapOpen, and places reserved for a publish
    unsigned long nPublishes = 0;
    unsigned long nCompletions = 0;
    bool bQos2PubAckReported = false;  // "does not complete QoS 2" written for this client
    // Losses not yet handed to the application: the cause, or none.
    struct LostEvent {
        bool bHasCause = false;
        std::string strCause;
    };
    std::deque<LostEvent> dqLostEvents;
    std::condition_variable cvLostEvents;  // wakes the connection-lost thread, with the same mutex
    bool bStopLostThread = false;
    const LossFollowUp fnAfterLoss;
    std::atomic<uint64_t> nConnectedEpoch{kNoEpoch};
    std::atomic<bool> bClosing{false};
    std::thread thrConnectionLost;

    std::string strSslErrors;  // what OpenSSL reported during the current connect
    std::mutex mtxTrampolines;            // guards bTrampolinesRegistered
    bool bTrampolinesRegistered = false;
    std::vector<std::pair<std::string, int>> vecSubscriptions;
};
