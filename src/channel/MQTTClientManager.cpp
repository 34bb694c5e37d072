// The channel's state machine, the application's side: create, callbacks, connect,
// subscriptions, publish, disconnect and destroy, each a move between the states of
// MQTTClientManager.h made under the channel's lock.
#include "MQTTClientManager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "InFlightSettings.h"
#include "LogPrint.h"
#include "Trampolines.h"

namespace {

// What Quorvane_disconnect lets the outgoing queue and the open QoS 1 and 2 exchanges take
// to finish before it closes the connection: the rest stays with the client, sent when it
// connects again.
constexpr auto kDisconnectDrain = std::chrono::milliseconds(400);
// Payload bytes the outgoing queue holds at most beside its first message (which may be of
// any size), so that a flood into a slow link waits, bounded, instead of filling memory.
constexpr size_t kMaxQueuedBytes = size_t{64} << 20;
// How long Quorvane_destroy waits for the client to be taken apart: with the drain above,
// Quorvane_disconnect_ex stays within 1 s.
constexpr auto kDestroyWait = std::chrono::milliseconds(500);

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

}  // namespace

CMQTTClientManager& CMQTTClientManager::Instance() {
    static CMQTTClientManager* pManager = new CMQTTClientManager();
    return *pManager;
}

void CountClose(CMQTTClientWrapper& client, int rc) {
    // Success means a live connection was closed: the MQTT library answers a client with no
    // connection (lost before, or never made) with MQTTCLIENT_DISCONNECTED, and no connect
    // runs beside this call.
    if (rc == MQTTCLIENT_SUCCESS) ++client.nClosedByLibrary;
    client.nSocket = -1;
}

int CMQTTClientManager::closeNow(std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client) {
    if (client.bWorkerInConnect) {
        client.bCloseAfterConnect = true;
        return MQTTCLIENT_SUCCESS;
    }
    Hold hold(client);
    ++client.nClosing;
    lock.unlock();
    const int rc = client.disconnect();
    lock.lock();
    CountClose(client, rc);
    if (--client.nClosing == 0) client.cvWorker.notify_all();
    return rc;
}

void CMQTTClientManager::waitForCallbacks(std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client) {
    const CallbackKind eOwn = CurrentCallback();
    // A callback of the calling thread's own kind is the caller itself. The message thread
    // does not wait for a connection-lost callback: that one may be waiting for a call that
    // needs the message thread.
    const bool bWaitForMessages = eOwn != CallbackKind::MessageArrived;
    const bool bWaitForLost = eOwn == CallbackKind::None;
    Hold hold(client);
    cvCalls.wait(lock, [&] {
        return (!bWaitForMessages || client.nMessageCallbacksRunning == 0) &&
               (!bWaitForLost || client.nLostCallbacksRunning == 0);
    });
}

namespace {

// A reconnection waiting for its next attempt ends with its line.
void EndWaitingReconnection(const CMQTTClientWrapper& client, const char* szReason) {
    if (client.eState != ClientState::WaitingToReconnect) return;
    QV_LOG_INFO("ReconnectChannel", "reconnection stopped before attempt %d: %s", client.nReconnectAttempt, szReason);
}

}  // namespace

void CMQTTClientManager::retireCurrent(std::unique_lock<std::mutex>& lock) {
    CMQTTClientWrapper& client = *pClientWrapper;
    EndWaitingReconnection(client, "the client was destroyed");
    pClientWrapper = nullptr;
    client.bCurrent = false;
    client.bAutoReconnect = false;
    client.eState = ClientState::Closing;
    client.fnConnectionLost = nullptr;
    client.fnMessageArrived = nullptr;
    client.pContext = nullptr;
    cvCalls.notify_all();
    waitForCallbacks(lock, client);
    // A subscribe or unsubscribe under way on a live connection ends in moments; closed
    // under it, it would keep the worker (and the next client) waiting for the MQTT
    // library's 10 s.
    {
        Hold hold(client);
        cvCalls.wait_for(lock, kDisconnectDrain, [&] { return !client.bWorkerInCall || client.nSocket < 0; });
    }
    closeNow(lock, client);
    client.cvWorker.notify_all();
    client.cvSender.notify_all();
    client.cvReporter.notify_all();
}

CMQTTClientWrapper* CMQTTClientManager::target(uint64_t nId) const {
    if (pClientWrapper == nullptr) return nullptr;
    return nId == 0 || pClientWrapper->nId == nId ? pClientWrapper : nullptr;
}

int32_t CMQTTClientManager::create(const std::string& strClientId, const std::string& strServerURI, uint64_t* pnId) {
    std::unique_lock<std::mutex> lock(mtx);
    // One MQTT client at a time: the MQTT library's receiving thread serves all its clients,
    // and only stops, so that a client can be destroyed safely, once none is connected. A
    // create on another thread meanwhile makes its own client current: replaced in turn.
    for (;;) {
        if (pClientWrapper != nullptr) {
            CMQTTClientWrapper& current = *pClientWrapper;
            Hold hold(current);
            // The calls queued on it before this create run first, as if it came after them
            // (bounded by their MQTT calls' time-outs); those queued later are answered 10004.
            const uint64_t nBefore = current.nNextTicket;
            const auto fnEarlierPending = [&] {
                if (current.nTicketRunning != 0 && current.nTicketRunning < nBefore) return true;
                for (const WorkItem& item : current.dqWork) {
                    if (item.nTicket < nBefore) return true;
                }
                return false;
            };
            cvCalls.wait(lock, [&] { return pClientWrapper != &current || !fnEarlierPending(); });
            if (pClientWrapper != &current) continue;
            retireCurrent(lock);
        }
        if (nClientsAlive == 0) break;
        cvCalls.wait(lock);
    }
    std::unique_ptr<CMQTTClientWrapper> pClient;
    try {
        pClient = std::make_unique<CMQTTClientWrapper>(nNextId++, strClientId, strServerURI);
    } catch (const std::exception&) {
        QV_LOG_ERROR("CMQTTClientManager::createMQTTClient", "Create MQTTClientWrapper Failed!");
        return QUORVANE_E_NO_MEMORY;
    }
    CMQTTClientWrapper& client = *pClient;
    mapClients[client.nId] = &client;
    ++nClientsAlive;
    lock.unlock();
    const int rc = client.create();
    lock.lock();
    if (rc == MQTTCLIENT_SUCCESS) {
        try {
            client.thrSender = std::thread(RunSender, std::ref(*this), std::ref(client));
            client.thrReporter = std::thread(RunReporter, std::ref(*this), std::ref(client));
            client.thrWorker = std::thread(RunWorker, std::ref(*this), std::ref(client));
        } catch (const std::exception&) {
            QV_LOG_ERROR("CMQTTClientManager::createMQTTClient", "Create MQTTClientWrapper Failed!");
            client.bStopThreads = true;
            client.cvSender.notify_all();
            client.cvReporter.notify_all();
            lock.unlock();
            if (client.thrSender.joinable()) client.thrSender.join();
            if (client.thrReporter.joinable()) client.thrReporter.join();
            client.destroy();
            lock.lock();
            mapClients.erase(client.nId);
            --nClientsAlive;
            cvCalls.notify_all();
            return QUORVANE_E_NO_MEMORY;
        }
        pClientWrapper = pClient.release();
        if (pnId != nullptr) *pnId = pClientWrapper->nId;
        cvCalls.notify_all();  // a create waiting meanwhile replaces this one in turn
        return QUORVANE_OK;
    }
    mapClients.erase(client.nId);
    --nClientsAlive;
    cvCalls.notify_all();
    const int32_t nCode = rc < 0 ? MqttResult(rc) : QUORVANE_E_MQTT_CREATE_BASE + rc;
    QV_LOG_ERROR("Quorvane_create", "createMQTTClient failed, rc = %d", nCode);
    return nCode;
}

int32_t CMQTTClientManager::setCallbacks(void* pContext, ConnectionLostCallback fnLost,
                                         MessageArrivedCallback fnMessage, uint64_t nId) {
    std::unique_lock<std::mutex> lock(mtx);
    CMQTTClientWrapper* pClient = target(nId);
    if (pClient == nullptr) return QUORVANE_E_NO_CLIENT;
    CMQTTClientWrapper& client = *pClient;
    client.pContext = pContext;
    client.fnConnectionLost = fnLost;
    client.fnMessageArrived = fnMessage;
    // Once this returns, nothing reaches the callbacks replaced.
    waitForCallbacks(lock, client);
    return QUORVANE_OK;
}

WorkResult CMQTTClientManager::runOnWorker(std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client,
                                           WorkItem item) {
    Hold hold(client);
    const uint64_t nTicket = client.nNextTicket++;
    const uint64_t nStops = client.nStops;
    item.nTicket = nTicket;
    client.dqWork.push_back(std::move(item));
    client.setWaiting.insert(nTicket);
    client.cvWorker.notify_all();
    // Bounded by the worker's calls: each MQTT call it makes has a time-out of the MQTT
    // library's (connect 20 s, subscribe and unsubscribe 10 s each), and a stop ends the
    // wait at once.
    cvCalls.wait(lock, [&] {
        return client.mapResults.count(nTicket) != 0 || !client.bCurrent || client.nStops != nStops;
    });
    client.setWaiting.erase(nTicket);
    auto found = client.mapResults.find(nTicket);
    if (found != client.mapResults.end()) {
        const WorkResult result = found->second;
        client.mapResults.erase(found);
        return result;
    }
    WorkResult stopped;
    stopped.nCode = client.bCurrent ? MqttResult(MQTTCLIENT_DISCONNECTED) : QUORVANE_E_NO_CLIENT;
    return stopped;
}

int32_t CMQTTClientManager::connect(bool* pbConnected, uint64_t nId) {
    std::unique_lock<std::mutex> lock(mtx);
    CMQTTClientWrapper* pClient = target(nId);
    if (pClient == nullptr) return QUORVANE_E_NO_CLIENT;
    CMQTTClientWrapper& client = *pClient;
    if (client.eState == ClientState::Connected) {
        QV_LOG_INFO("Quorvane_connect", "already connected: nothing to do");
        *pbConnected = true;
        return QUORVANE_OK;
    }
    WorkItem item;
    item.eKind = WorkKind::Connect;
    const WorkResult result = runOnWorker(lock, client, std::move(item));
    *pbConnected = result.bConnected;
    return result.nCode;
}

int32_t AnswerNotConnected(WorkKind eKind) {
    const int rc = MQTTCLIENT_DISCONNECTED;
    if (eKind == WorkKind::Subscribe) {
        QV_LOG_ERROR("CMQTTClientWrapper::subscribe", "Failed to start subscribe, return code %d\n", rc);
        QV_LOG_ERROR("Quorvane_subscribe", "subscribe failed, rc = %d.", rc);
    } else {
        QV_LOG_ERROR("CMQTTClientWrapper::unsubscribe", "Failed to unsubscribe, return code %d", rc);
        QV_LOG_ERROR("Quorvane_unsubscribe", "unsubscribe failed, rc = %d.", rc);
    }
    return MqttResult(rc);
}

int32_t CMQTTClientManager::subscribe(const std::string& strTopic, int nQos) {
    std::unique_lock<std::mutex> lock(mtx);
    if (pClientWrapper == nullptr) return QUORVANE_E_NO_CLIENT;
    if (!pClientWrapper->connectedOrConnecting()) return AnswerNotConnected(WorkKind::Subscribe);
    WorkItem item;
    item.eKind = WorkKind::Subscribe;
    item.strTopic = strTopic;
    item.nQos = nQos;
    return runOnWorker(lock, *pClientWrapper, std::move(item)).nCode;
}

int32_t CMQTTClientManager::unsubscribe(const std::string& strTopic) {
    std::unique_lock<std::mutex> lock(mtx);
    if (pClientWrapper == nullptr) return QUORVANE_E_NO_CLIENT;
    // Forgotten whatever the broker answers: it is not to be subscribed again.
    pClientWrapper->forgetSubscription(strTopic);
    if (!pClientWrapper->connectedOrConnecting()) return AnswerNotConnected(WorkKind::Unsubscribe);
    WorkItem item;
    item.eKind = WorkKind::Unsubscribe;
    item.strTopic = strTopic;
    return runOnWorker(lock, *pClientWrapper, std::move(item)).nCode;
}

int32_t CMQTTClientManager::publish(const char* szTopic, int32_t nPayloadLen, const void* pPayload, int32_t nQos) {
    const size_t nSize = static_cast<size_t>(nPayloadLen);
    // Copied before the lock is taken, which the sender waits for after every message; a
    // failed copy is answered where it always was, after the checks below.
    OutgoingMessage message;
    bool bNoMemory = false;
    try {
        message.strTopic = szTopic;
        message.strPayload.assign(static_cast<const char*>(pPayload), nSize);
    } catch (const std::bad_alloc&) {
        bNoMemory = true;
    }
    std::unique_lock<std::mutex> lock(mtx);
    if (pClientWrapper == nullptr) return QUORVANE_E_NO_CLIENT;
    CMQTTClientWrapper& client = *pClientWrapper;
    const int nLimit = nQos == 2 ? MaxInFlightQos2Setting() : MaxInFlightQos1Setting();
    const int nLimitBoth = MqttLibraryInFlightWindow();
    const auto fnRoom = [&] {
        return client.anOpen[nQos] < nLimit && (nQos == 0 || client.anOpen[1] + client.anOpen[2] < nLimitBoth) &&
               (client.dqOutgoing.empty() || client.nQueuedBytes + nSize <= kMaxQueuedBytes);
    };
    const auto fnUsable = [&] { return client.bCurrent && client.eState == ClientState::Connected; };
    if (fnUsable() && !fnRoom() && CurrentCallback() != CallbackKind::MessageArrived) {
        // The message callback never waits: the acknowledgements that free the window are
        // read by the thread it runs on. The sender announces the room it makes every few
        // messages, not for each: looked at again at least once a second.
        Hold hold(client);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPublishWindowWaitMs);
        while (fnUsable() && !fnRoom()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            cvCalls.wait_until(lock, std::min(deadline, now + std::chrono::seconds(1)));
        }
    }
    if (!client.bCurrent) return QUORVANE_E_NO_CLIENT;
    int rc = MQTTCLIENT_SUCCESS;
    if (client.eState != ClientState::Connected) rc = MQTTCLIENT_DISCONNECTED;
    else if (!fnRoom()) rc = QUORVANE_E_PUBLISH_WINDOW_FULL;
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("CMQTTClientWrapper::publish", "Failed to publish message, return code %d", rc);
        return rc;
    }
    if (bNoMemory) {
        QV_LOG_ERROR("CMQTTClientWrapper::publish", "no memory for a message of %d bytes", nPayloadLen);
        return QUORVANE_E_NO_MEMORY;
    }
    message.nQos = nQos;
    client.dqOutgoing.push_back(std::move(message));
    client.nQueuedBytes += nSize;
    ++client.anOpen[nQos];
    client.cvSender.notify_one();
    return MQTTCLIENT_SUCCESS;
}

int32_t CMQTTClientManager::disconnect() {
    std::unique_lock<std::mutex> lock(mtx);
    if (pClientWrapper == nullptr) return QUORVANE_E_NO_CLIENT;
    CMQTTClientWrapper& client = *pClientWrapper;
    client.bAutoReconnect = false;
    if (client.eState == ClientState::Connected) {
        Hold hold(client);
        cvCalls.wait_for(lock, kDisconnectDrain, [&] {
            return !client.bCurrent || client.eState != ClientState::Connected ||
                   (client.dqOutgoing.empty() && !client.bSenderInPublish && !client.bWorkerInCall &&
                    client.anOpen[1] + client.anOpen[2] == 0);
        });
        if (!client.bCurrent) return QUORVANE_OK;  // destroyed meanwhile: closed with it
    }
    ++client.nStops;
    EndWaitingReconnection(client, "the application disconnected or finished");
    const bool bWasCreated = client.eState == ClientState::Created;
    client.eState = ClientState::Created;
    cvCalls.notify_all();
    client.cvWorker.notify_all();
    const int rc = closeNow(lock, client);
    // Ending a reconnection counts as success; a client never connected is answered as the
    // MQTT library answers it.
    if (rc != MQTTCLIENT_SUCCESS && (bWasCreated || rc != MQTTCLIENT_DISCONNECTED)) {
        QV_LOG_ERROR("CMQTTClientWrapper::disconnect", "Failed to disconnect, rc = %d", rc);
        return MqttResult(rc);
    }
    return QUORVANE_OK;
}

int32_t CMQTTClientManager::destroy(uint64_t nId) {
    const auto deadline = std::chrono::steady_clock::now() + kDestroyWait;
    std::unique_lock<std::mutex> lock(mtx);
    if (target(nId) == nullptr) return QUORVANE_E_NO_CLIENT;
    retireCurrent(lock);
    // Taken apart in moments, unless its worker still waits in a connect: then later, and
    // this returns in time all the same. An application that exits next leaves nothing of
    // the MQTT library's behind.
    cvCalls.wait_until(lock, deadline, [&] { return nClientsAlive == 0; });
    return QUORVANE_OK;
}

int32_t CMQTTClientManager::isConnected(bool* pbConnected) {
    std::lock_guard<std::mutex> lock(mtx);
    if (pClientWrapper == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    *pbConnected = pClientWrapper->eState == ClientState::Connected;
    return QUORVANE_OK;
}

void CMQTTClientManager::endReconnection(bool bForGood) {
    std::lock_guard<std::mutex> lock(mtx);
    if (pClientWrapper == nullptr) return;
    if (bForGood) pClientWrapper->bAutoReconnect = false;
    pClientWrapper->cvWorker.notify_all();
}

void CMQTTClientManager::wakeReconnection() { endReconnection(false); }

void CMQTTClientManager::reportLoss(CMQTTClientWrapper& client, bool bHasCause, const std::string& strCause) {
    if (client.eState != ClientState::Connected) return;
    client.eState = ClientState::Lost;
    client.bLossHandled = false;
    client.dqLosses.emplace_back(bHasCause, strCause);
    client.cvReporter.notify_all();
    client.cvSender.notify_all();
    client.cvWorker.notify_all();
    cvCalls.notify_all();
}

int32_t MqttResult(int rc) { return QUORVANE_E_MQTT_BASE + (rc < 0 ? -rc : rc); }
