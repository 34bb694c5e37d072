// The channel's state machine, the application's side: create, callbacks, connect,
// subscriptions and publish, each a move between the states of MQTTClientManager.h made
// under the channel's lock (the stopping calls are in ChannelStops.cpp).
#include "MQTTClientManager.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <new>
#include <utility>

#include "InFlightSettings.h"
#include "LogPrint.h"
#include "SdkContext.h"
#include "Trampolines.h"

namespace {

// Payload bytes the outgoing queue holds at most beside its first message (which may be of
// any size), so that a flood into a slow link waits, bounded, instead of filling memory.
constexpr size_t kMaxQueuedBytes = size_t{64} << 20;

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
        client.bWatchesNetwork = NetworkWatchSetting();
        cvCalls.notify_all();  // a create waiting meanwhile replaces this one in turn
        if (client.bWatchesNetwork) {
            // Outside the channel's lock, which the watcher's events take. A destruction that
            // ends this use first leaves the count as it was: nothing runs for nobody.
            lock.unlock();
            KeepNetworkWatch(*this, true);
        }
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
    if (client.isUp()) {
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
    const auto fnUsable = [&] { return client.bCurrent && client.isUp(); };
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
    if (!client.isUp()) rc = MQTTCLIENT_DISCONNECTED;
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

int32_t CMQTTClientManager::isConnected(bool* pbConnected) {
    std::lock_guard<std::mutex> lock(mtx);
    if (pClientWrapper == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    *pbConnected = pClientWrapper->isUp();
    return QUORVANE_OK;
}


void CMQTTClientManager::reportLoss(CMQTTClientWrapper& client, bool bHasCause, const std::string& strCause) {
    if (!client.isUp()) return;
    client.eState = ClientState::Lost;
    client.bLossHandled = false;
    client.dqLosses.emplace_back(bHasCause, strCause);
    client.cvReporter.notify_all();
    client.cvSender.notify_all();
    client.cvWorker.notify_all();
    cvCalls.notify_all();
}

int32_t MqttResult(int rc) { return QUORVANE_E_MQTT_BASE + (rc < 0 ? -rc : rc); }
