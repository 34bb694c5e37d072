// The message channel as one state machine: the process-wide owner of the current client, of
// the clients being taken apart, and of every move between the states of ClientState.
//
//              create                connect (worker)          MQTT library reports a loss
//   (none) ----------> Created ------------------> Connecting ---> Connected ------------> Lost
//                        ^  ^  failed / disconnect      |    ok      ^    ^                  |
//                        |  +---------------------------+            |    |  callback returned,
//                        |                                 ok         |    |  reconnection on
//                        |          Reconnecting <---- WaitingToReconnect <--+
//                        |           |     failed: back to waiting ---^
//                        +-----------+-- disconnect, finish, reconnection off, loss with it off
//   any state --destroy, or create/connect_ex replacing it--> Closing --(worker)--> gone
//
//   Connected --network change or resume (worker)--> Checking --answered--> Connected
//                                                        +-----no answer in 5 s-----> Lost
//
// Threads of each client: the worker (connect, subscribe, unsubscribe, the back-off waits, the
// watch on a stalled send, and last the client's destruction), the sender (hands the outgoing
// queue to the MQTT library, one message at a time) and the reporter (the application's
// connection-lost callback). The application's calls only ever wait on the channel's
// condition variable, never inside the MQTT library, so a stop releases them at once.
//
// Locks, in the order they may be taken:
//   1. the MQTT library's own lock (it holds it while it calls OnDeliveryComplete);
//   2. the channel's lock, CMQTTClientManager::mtx: guards the manager and every field of
//      every client record (MQTTClientWrapper.h). It is never held while the MQTT library or
//      the application's code runs, so it never waits for either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MQTTClientWrapper.h"
#include "network_watch.h"

// A hold on a client record across a wait (see CMQTTClientWrapper::nHolds).
class Hold {
public:
    explicit Hold(CMQTTClientWrapper& clientIn) : client(clientIn) { ++client.nHolds; }
    ~Hold() {
        // Only a client being taken apart waits for its holds (Closing is its last state): a
        // window wait of Quorvane_publish ends as often as every few messages.
        if (--client.nHolds == 0 && client.eState == ClientState::Closing) client.cvWorker.notify_all();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    CMQTTClientWrapper& client;
};

class CMQTTClientManager {
public:
    // Created on first use and never destroyed: the MQTT library's threads may still call
    // the trampolines while the process exits.
    static CMQTTClientManager& Instance();

    // --- The exports' calls; each returns a result code of quorvane.h. ---
    // Replaces the current client (silenced and disconnected first) by a new one for these
    // values; waits for an earlier client's destruction, which waits for an MQTT call it
    // still makes (at most a connect's time-out).
    // *pnId (when given) is the new client's id: the calls below that take one act on that
    // client only (10004 once another has replaced it), those given 0 on the current one.
    int32_t create(const std::string& strClientId, const std::string& strServerURI, uint64_t* pnId = nullptr);
    int32_t setCallbacks(void* pContext, ConnectionLostCallback fnLost, MessageArrivedCallback fnMessage,
                         uint64_t nId = 0);
    // Connects on the worker and waits for the outcome; *pbConnected tells whether the
    // connect itself succeeded, also when a topic could not be subscribed again.
    int32_t connect(bool* pbConnected, uint64_t nId = 0);
    int32_t subscribe(const std::string& strTopic, int nQos);
    int32_t unsubscribe(const std::string& strTopic);
    int32_t publish(const char* szTopic, int32_t nPayloadLen, const void* pPayload, int32_t nQos);
    int32_t disconnect();
    // Silences the current client and leaves its destruction to its worker, waiting for it
    // up to 0.5 s (or until tpWaitUntil, when that comes first); 10004 when there is none.
    int32_t destroy(uint64_t nId = 0, std::chrono::steady_clock::time_point tpWaitUntil = {});
    // 0 and *pbConnected, or 10001 when there is no client.
    int32_t isConnected(bool* pbConnected);
    // The last Quorvane_finish, or reconnection turned off: a reconnection waiting or
    // running ends, and a loss later starts none (until the application connects again,
    // for a finish).
    void endReconnection(bool bForGood);
    // Reconnection delays changed: a waiting reconnection reads them again.
    void wakeReconnection();
    // The network watcher's event (NetworkCheck.cpp): a connected client checks its
    // connection, a reconnection waiting for its next attempt makes it at once.
    void networkChanged(NetworkEvent eEvent);

    // --- The trampolines' and the client threads' side. ---
    std::mutex mtx;
    std::condition_variable cvCalls;  // wakes the application's calls that wait
    // Every client that may still be called back by the MQTT library, by id.
    std::map<uint64_t, CMQTTClientWrapper*> mapClients;
    // Clients whose MQTT handle is not destroyed yet (the record deleted with it).
    int nClientsAlive = 0;
    CMQTTClientWrapper* find(uint64_t nId) {
        auto it = mapClients.find(nId);
        return it == mapClients.end() ? nullptr : it->second;
    }
    // Handles of clients taken apart while the MQTT library's receiving thread ran on for a
    // client of the application's own: destroyed once that thread has stopped.
    std::vector<MQTTClient> vecParked;
    // The loss the MQTT library reported, or the library found (nothing taken for 10 s):
    // a Connected client becomes Lost and its reporter runs. The caller holds the lock.
    void reportLoss(CMQTTClientWrapper& client, bool bHasCause, const std::string& strCause);

private:
    CMQTTClientManager() = default;
    CMQTTClientWrapper* target(uint64_t nId) const;
    // Takes the current client out of service: silenced, its waiting calls released, its
    // connection closed at once unless the worker is connecting (it closes it then). Waits
    // for its callbacks still running on other threads; the lock is held on entry and exit.
    void retireCurrent(std::unique_lock<std::mutex>& lock);
    // Waits until no callback that may have read the client's replaced callbacks runs on
    // another thread.
    void waitForCallbacks(std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client);
    // Queues a call for the worker and waits for its result; 10004 when the client is
    // destroyed meanwhile, 20003 (disconnected) when the application disconnects.
    WorkResult runOnWorker(std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client, WorkItem item);
    // Closes the client's connection from the calling thread, when no connect runs on its
    // worker; else the worker closes it once the connect returns. The lock is held on entry
    // and exit, let go meanwhile. Returns the MQTT library's code.
    int closeNow(std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client);

    CMQTTClientWrapper* pClientWrapper = nullptr;  // the current client, or none
    uint64_t nNextId = 1;
};

// The client's threads (ChannelWorker.cpp, ChannelSender.cpp, Trampolines.cpp).
void RunWorker(CMQTTClientManager& manager, CMQTTClientWrapper& client);
void RunSender(CMQTTClientManager& manager, CMQTTClientWrapper& client);
void RunReporter(CMQTTClientManager& manager, CMQTTClientWrapper& client);
// The worker's last step (ChannelStops.cpp): the client's threads stopped, its connection
// closed, the MQTT library's handle destroyed once nothing of the library may still call for
// it, and the record deleted. The lock is held on entry and exit.
void TakeApart(CMQTTClientManager& manager, std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client);
// Hands a call's result to the application thread waiting for it, if it still waits.
void FinishWork(CMQTTClientManager& manager, CMQTTClientWrapper& client, uint64_t nTicket, WorkResult result);
// The worker's connection check, when one is due; false when there was nothing to do.
bool StepCheck(CMQTTClientManager& manager, std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client);
// A client begins (true) or ends (false) its use of the network watcher, which runs while any
// client uses it and the setting allows it. Called without the channel's lock.
void KeepNetworkWatch(CMQTTClientManager& manager, bool bKeep);
// The connection closed by the library (disconnect() returned rc): counted, so that the
// client's destruction knows which connections ended without a loss report. The lock is held.
void CountClose(CMQTTClientWrapper& client, int rc);
// A connection the library found dead (no bytes taken, no answer to a check): closed from the
// worker and reported as lost with strCause. The lock is held on entry and exit.
void CloseAsLost(CMQTTClientManager& manager, std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client,
                 const std::string& strCause);

// The app secret goes to the broker as the MQTT password, so the broker channel runs inside
// TLS: true (after an ERROR line under szExport naming the scheme) for a URI that does not,
// unless QUORVANE_ALLOW_PLAINTEXT=1 asks for it (local tests).
bool RefusedBrokerUri(const char* szExport, const std::string& strServerURI);

// A subscribe or unsubscribe of a client without a connection: answered as the MQTT library
// answers it (20003, with its lines), without calling it: either waiting behind the worker,
// or after the connect it waited for failed.
int32_t AnswerNotConnected(WorkKind eKind);

// 20000 + |rc|: how a return code of the MQTT library reaches the application.
int32_t MqttResult(int rc);
