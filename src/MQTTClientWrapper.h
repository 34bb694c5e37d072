// One client of the MQTT library together with the application's callbacks and context.
#pragma once

#include <MQTTClient.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorvane.h"

// How many QoS 1 and QoS 2 messages may await the broker's acknowledgement at once. The
// MQTT library's own default (10, and a 100 ms sleep whenever it is full) limits publishing
// to about 100 messages a second; this is wide enough for full speed on a fast link, and
// small enough that the messages it keeps for resending stay a bounded amount of memory.
constexpr int kInFlightWindow = 4096;

// How long Quorvane_publish waits for a place in a full window before it gives up.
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
// in-flight window stayed full for kPublishWindowWaitMs.
constexpr int kPublishWindowFullRc = QUORVANE_E_PUBLISH_WINDOW_FULL;

// What the MQTT library hands back to the trampolines (see MQTTClientWrapper.cpp). It lives
// as long as the MQTT client, which may be longer than the wrapper.
struct TrampolineTarget;

class CMQTTClientWrapper {
public:
    CMQTTClientWrapper(const std::string& strClientIdIn, const std::string& strServerURIIn);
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
    // Waits (bounded) for a place in the in-flight window first; returns the MQTT library's
    // code or kPublishWindowFullRc.
    int publish(const char* szTopic, int nPayloadLen, const void* pPayload, int nQos);
    bool isConnected();

    // The topics subscribed through this client, with the QoS asked for, in the order of
    // their first subscription; sent again when the broker has lost the session. Touched on
    // the application's side only (the exports serialise these calls).
    void rememberSubscription(const std::string& strTopic, int nQos);
    void forgetSubscription(const std::string& strTopic);
    const std::vector<std::pair<std::string, int>>& subscriptions() const { return vecSubscriptions; }

    // Trampolines registered with the MQTT library; their context is the TrampolineTarget.
    static void on_connectionLost(void* context, char* cause);
    static int on_messageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message);
    static void on_deliveryComplete(void* context, MQTTClient_deliveryToken dt);

private:
    int registerTrampolines();
    // The thread on which the application's connection-lost callback runs. The MQTT library
    // stops reading from the network until its own connection-lost thread returns (for up to
    // 5 s, then it carries on regardless), so a callback that reconnects and subscribes there
    // would wait for answers nobody reads; the trampoline hands each loss over to this thread
    // and returns at once.
    void runConnectionLostCallbacks();
    // Waits until no callback that may have read the replaced callbacks runs on another thread.
    void waitForCallbacksInProgress();
    bool waitForWindow(int nQos);
    void releaseWindowPlace();
    std::string connectFailureReason(int rc, long nElapsedMs, int nTimeoutS) const;
    static int on_sslError(const char* str, size_t len, void* u);

    MQTTClient hClient = nullptr;
    TrampolineTarget* pTarget = nullptr;  // handed over with hClient when the wrapper goes
    const std::string strClientId;
    // The callback fields, the counts of callbacks running and the in-flight count are
    // guarded by one process-wide mutex (see MQTTClientWrapper.cpp), which is never held
    // while the application's code or the MQTT library runs.
    ConnectionLostCallback fnConnectionLost = nullptr;
    MessageArrivedCallback fnMessageArrived = nullptr;
    void* pContext = nullptr;
    const std::string strServerURI;

    int nLostCallbacksRunning = 0;
    int nMessageCallbacksRunning = 0;
    int nInFlight = 0;  // QoS 1 and 2 messages published and not yet completed
    // Losses not yet handed to the application: the cause, or none.
    struct LostEvent {
        bool bHasCause = false;
        std::string strCause;
    };
    std::deque<LostEvent> dqLostEvents;
    std::condition_variable cvLostEvents;  // wakes the connection-lost thread, with the same mutex
    bool bStopLostThread = false;
    std::thread thrConnectionLost;

    std::string strSslErrors;  // what OpenSSL reported during the current connect
    std::mutex mtxTrampolines;            // guards bTrampolinesRegistered
    bool bTrampolinesRegistered = false;
    std::vector<std::pair<std::string, int>> vecSubscriptions;
};
