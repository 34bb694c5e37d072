// One client of the MQTT library: its handle, the application's callbacks and context, the
// topics it subscribed, its outgoing queue and the threads that serve it. The record holds no
// lock of its own: every field but the handle's calls is guarded by the channel's lock
// (MQTTClientManager.h), and the MQTT library is only ever called without that lock held.
#pragma once

#include <MQTTClient.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quorvane.h"

// How long Quorvane_publish waits for a place in a full window before it gives up. The
// windows themselves (one for QoS 1, one for QoS 2) are settings: see InFlightSettings.h.
constexpr int kPublishWindowWaitMs = 10000;
// What the broker may take no byte of a message for while it waits to be sent, before the
// connection counts as lost.
constexpr int kSendStallMs = 10000;
// The MQTT library's own time-out for a subscribe or an unsubscribe, restored after a check.
constexpr int kCommandTimeoutMs = 10000;
// The connection check: the topic it unsubscribes (valid for every broker, subscribed by
// nobody), and how long it waits for the broker's answer before the connection counts as lost.
constexpr const char* kCheckTopic = "quorvane/connection-check";
constexpr int kCheckAnswerMs = 5000;

// What Quorvane_connect hands to CMQTTClientWrapper::connect; lives for the length of the call.
struct MQTTConnectParam {
    int32_t nKeepAliveInterval = 60;  // seconds; Quorvane_connect gives QUORVANE_KEEPALIVE
    int32_t nCleanSession = 0;
    int32_t nReliable = 0;
    std::string strUserName;  // the app key
    std::string strPassword;  // the app secret; never logged
    int32_t nConnectTimeout = 20;  // seconds
    // 0: the MQTT library sends an unanswered message again only after a reconnect, as MQTT
    // 3.1.1 asks; in-session resends deliver the same message again and again on a broker
    // that answers QoS 2 with PUBACK.
    int32_t nRetryInterval = 0;
    std::string strServerURI;
};

// The life of one client, as the channel's state machine moves it (MQTTClientManager.h).
enum class ClientState {
    Created,             // a handle, no connection
    Connecting,          // the application's connect runs on the worker
    Connected,           //
    Checking,            // connected; the worker makes sure the connection is still alive
    Lost,                // a loss is being reported to the application
    WaitingToReconnect,  // the library's own reconnection waits its back-off
    Reconnecting,        // the library's own connect runs on the worker
    Closing,             // destroyed by the application: silenced, being taken apart
};

// A message waiting in the outgoing queue.
struct OutgoingMessage {
    std::string strTopic;
    std::string strPayload;
    int nQos = 0;
};

// A call the worker makes for an application thread, and its result.
enum class WorkKind { Connect, Subscribe, Unsubscribe };
struct WorkItem {
    WorkKind eKind = WorkKind::Connect;
    std::string strTopic;
    int nQos = 0;
    uint64_t nTicket = 0;  // which request this is
};
struct WorkResult {
    int32_t nCode = 0;        // a result code of quorvane.h
    bool bConnected = false;  // for a connect: the connect itself succeeded
};

class CMQTTClientWrapper {
public:
    CMQTTClientWrapper(uint64_t nIdIn, const std::string& strClientIdIn, const std::string& strServerURIIn);
    CMQTTClientWrapper(const CMQTTClientWrapper&) = delete;
    CMQTTClientWrapper& operator=(const CMQTTClientWrapper&) = delete;

    // The MQTT library's calls. None of them is made with the channel's lock held; each
    // returns the MQTT library's code.
    // MQTTClient_create without persistence, and the trampolines with this client's id.
    int create();
    // Connects; on failure writes the reason that the MQTT library or TLS gave. On success
    // *pbSessionPresent tells whether the broker kept this client's session and nSocket is
    // the connection's socket (-1 when the MQTT library did not name it).
    int connect(const MQTTConnectParam& param, bool* pbSessionPresent, int64_t* pnSocket);
    // MQTTClient_disconnect without waiting for exchanges in progress: at once, also when
    // the broker has stopped reading.
    int disconnect();
    // The same for the client's last disconnect: *pbReceiverStopped tells whether the MQTT
    // library's receiving thread has ended with it (no other client of the MQTT library,
    // such as one of the application's own, still connected), after which no callback for
    // this client can be under way.
    int disconnectLast(bool* pbReceiverStopped);
    // Returns the MQTT library's code, or MQTT_BAD_SUBSCRIBE (128) when the broker refused;
    // *pnGranted is the QoS the broker granted.
    int subscribe(const std::string& strTopic, int nQos, int* pnGranted);
    int unsubscribe(const std::string& strTopic);
    // One round trip that changes nothing at the broker: an unsubscribe from a topic this
    // client never subscribes (kCheckTopic), answered within kCheckAnswerMs or failed; the
    // MQTT library closes the connection when no answer comes.
    int check();
    int publish(const OutgoingMessage& message, int nQos, int* pnToken);
    // The packet identifiers of the QoS 1 and 2 messages the MQTT library still holds.
    std::unordered_set<int> pendingTokens();
    void destroy();

    const uint64_t nId;  // the trampolines' context: looked up, never dereferenced
    const std::string strClientId;
    const std::string strServerURI;
    MQTTClient hClient = nullptr;

    // --- Everything below is guarded by the channel's lock. ---
    ClientState eState = ClientState::Created;
    bool bCurrent = true;  // false once the application destroyed or replaced it
    // Reconnected by the library after a loss: set by the application's connect, cleared by
    // its disconnect and by the last Quorvane_finish.
    bool bAutoReconnect = false;
    int64_t nSocket = -1;
    std::string strSslErrors;  // what OpenSSL reported during the current connect

    ConnectionLostCallback fnConnectionLost = nullptr;
    MessageArrivedCallback fnMessageArrived = nullptr;
    void* pContext = nullptr;
    int nLostCallbacksRunning = 0;
    int nMessageCallbacksRunning = 0;

    // The topics subscribed through this client, with the QoS asked for, in the order of
    // their first subscription; sent again when the broker has lost the session.
    std::vector<std::pair<std::string, int>> vecSubscriptions;
    void rememberSubscription(const std::string& strTopic, int nQos);
    // Connected, or a connect runs or waits on the worker.
    bool connectedOrConnecting() const;
    // Connected or being checked: the connection is in service.
    bool isUp() const { return eState == ClientState::Connected || eState == ClientState::Checking; }
    void forgetSubscription(const std::string& strTopic);

    // The worker's queue of calls and their results, by ticket.
    std::deque<WorkItem> dqWork;
    std::unordered_map<uint64_t, WorkResult> mapResults;
    std::unordered_set<uint64_t> setWaiting;  // tickets whose caller still waits
    uint64_t nNextTicket = 1;
    uint64_t nTicketRunning = 0;  // the call the worker is making, or 0
    // Counts the application's stops (disconnect): a call waiting on the worker across one
    // returns. A stop by destroy shows as bCurrent false.
    uint64_t nStops = 0;
    // Application calls holding this record across a wait or an MQTT call: it is taken
    // apart only once there are none.
    int nHolds = 0;
    bool bWorkerInConnect = false;  // the worker is inside MQTTClient_connect
    bool bWorkerInCall = false;  // the worker is inside a subscribe or unsubscribe
    int nClosing = 0;  // disconnects under way on application threads
    bool bCloseAfterConnect = false;  // a stop came during that connect
    bool bLostDuringConnect = false;  // the MQTT library reported a loss during that connect
    bool bLossHandled = false;  // the application's connection-lost callback has returned
    // A network change or a resume asked for a check of the connection, due at tpCheckAt
    // (a burst of changes makes one check); why, for the line that starts it.
    bool bCheckDue = false;
    std::chrono::steady_clock::time_point tpCheckAt;
    const char* szCheckCause = "";
    // Whether this client keeps the network watcher running (NetworkCheck.cpp).
    bool bWatchesNetwork = false;
    int nReconnectAttempt = 0;
    int nHastenedAttempt = 0;  // the attempt a network change brought forward, or 0
    std::chrono::steady_clock::time_point tpReconnectAt;

    // The losses the MQTT library reported, and what is to be given to the application.
    std::deque<std::pair<bool, std::string>> dqLosses;  // has a cause, the cause

    // The outgoing queue: messages Quorvane_publish accepted and the sender has not yet
    // handed to the MQTT library, then the QoS 1 and 2 messages the MQTT library holds until
    // the broker acknowledges them, by packet identifier (with the QoS they count against).
    std::deque<OutgoingMessage> dqOutgoing;
    size_t nQueuedBytes = 0;
    int anOpen[3] = {0, 0, 0};  // by QoS asked for: queued, being sent, or awaiting the broker
    std::unordered_map<int, std::pair<int, int>> mapAwaiting;  // token -> QoS asked for, QoS sent
    std::unordered_set<int> setEarlyCompletions;  // completed before publish returned
    // QoS 2 messages completed by an acknowledgement that may have been a PUBACK: checked
    // against the MQTT library's own list by the sender, which alone publishes.
    std::unordered_set<int> setQos2ToVerify;
    bool bQos2AsQos1 = false;  // the broker answered QoS 2 with PUBACK on this client
    bool bSenderInPublish = false;
    std::chrono::steady_clock::time_point tpProgress;  // when the broker last took bytes
    int64_t nAckedAtProgress = -1;

    // Connections opened, closed by the library itself, and losses the MQTT library reported
    // through its connection-lost thread: each connection ends in exactly one of the two, so
    // the handle is destroyed only once every such thread has reached the trampoline.
    int nConnections = 0;
    int nClosedByLibrary = 0;
    int nLossReports = 0;
    std::chrono::steady_clock::time_point tpLastLossReport;

    bool bStopThreads = false;
    std::thread thrWorker;
    std::thread thrSender;
    std::thread thrReporter;
    std::condition_variable cvWorker;
    std::condition_variable cvSender;
    std::condition_variable cvReporter;
};
