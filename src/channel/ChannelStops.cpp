// The channel's stopping calls (disconnect, destroy, the end of reconnection) and the end of
// a client, each a move between the states of MQTTClientManager.h under the channel's lock.
// None waits for the MQTT library: a call inside it is released, and closed under, so that
// every stop keeps its bound of 1 s.
#include <chrono>
#include <utility>
#include <vector>

#include "LogPrint.h"
#include "MQTTClientManager.h"
#include "Reconnect.h"
#include "Trampolines.h"

namespace {

// What Quorvane_disconnect lets the outgoing queue and the open QoS 1 and 2 exchanges take
// to finish before it closes the connection: the rest stays with the client, sent when it
// connects again.
constexpr auto kDisconnectDrain = std::chrono::milliseconds(400);
// How long Quorvane_destroy waits for the client to be taken apart: with the drain above,
// Quorvane_disconnect_ex stays within 1 s.
constexpr auto kDestroyWait = std::chrono::milliseconds(500);
// How long the destruction waits for a connection-lost thread the MQTT library started to
// reach the trampoline; one that never comes leaves the handle undestroyed rather than freed
// under it.
constexpr auto kLossReportWait = std::chrono::seconds(5);

// A reconnection waiting for its next attempt ends with its line.
void EndWaitingReconnection(const CMQTTClientWrapper& client, const char* szReason) {
    if (client.eState != ClientState::WaitingToReconnect) return;
    QV_LOG_INFO("ReconnectChannel", "reconnection stopped before attempt %d: %s", client.nReconnectAttempt, szReason);
}

}  // namespace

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

int32_t CMQTTClientManager::disconnect() {
    std::unique_lock<std::mutex> lock(mtx);
    if (pClientWrapper == nullptr) return QUORVANE_E_NO_CLIENT;
    CMQTTClientWrapper& client = *pClientWrapper;
    client.bAutoReconnect = false;
    if (client.isUp()) {
        Hold hold(client);
        cvCalls.wait_for(lock, kDisconnectDrain, [&] {
            return !client.bCurrent || !client.isUp() ||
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

int32_t CMQTTClientManager::destroy(uint64_t nId, std::chrono::steady_clock::time_point tpWaitUntil) {
    auto deadline = std::chrono::steady_clock::now() + kDestroyWait;
    if (tpWaitUntil != std::chrono::steady_clock::time_point() && tpWaitUntil < deadline) deadline = tpWaitUntil;
    std::unique_lock<std::mutex> lock(mtx);
    if (target(nId) == nullptr) return QUORVANE_E_NO_CLIENT;
    retireCurrent(lock);
    // Taken apart in moments, unless its worker still waits in a connect: then later, and
    // this returns in time all the same. An application that exits next leaves nothing of
    // the MQTT library's behind.
    cvCalls.wait_until(lock, deadline, [&] { return nClientsAlive == 0; });
    return QUORVANE_OK;
}

void CMQTTClientManager::endReconnection(bool bForGood) {
    std::lock_guard<std::mutex> lock(mtx);
    if (pClientWrapper == nullptr) return;
    CMQTTClientWrapper& client = *pClientWrapper;
    if (bForGood) client.bAutoReconnect = false;
    // An attempt that is connecting ends as well: the worker closes its connection again
    // as soon as the MQTT library's connect returns, and schedules no further attempt.
    if (client.eState == ClientState::Reconnecting && (bForGood || !CurrentReconnectDelays().On())) {
        QV_LOG_INFO("ReconnectChannel", "reconnection stopped during attempt %d: %s", client.nReconnectAttempt,
                    bForGood ? "the application disconnected or finished" : "reconnection was turned off");
        client.eState = ClientState::Created;
    }
    client.cvWorker.notify_all();
}

void CMQTTClientManager::wakeReconnection() { endReconnection(false); }


void TakeApart(CMQTTClientManager& manager, std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client) {
    for (const WorkItem& item : client.dqWork) FinishWork(manager, client, item.nTicket, WorkResult{QUORVANE_E_NO_CLIENT, false});
    client.dqWork.clear();
    client.bStopThreads = true;
    client.cvSender.notify_all();
    client.cvReporter.notify_all();
    lock.unlock();
    client.thrSender.join();
    client.thrReporter.join();
    lock.lock();
    client.cvWorker.wait(lock, [&] {
        return client.nHolds == 0 && client.nMessageCallbacksRunning == 0 && client.nLostCallbacksRunning == 0;
    });
    lock.unlock();
    bool bReceiverStopped = false;
    const int rc = client.disconnectLast(&bReceiverStopped);
    lock.lock();
    CountClose(client, rc);
    // Every connection ended in a close of the library's, or in a loss the MQTT library
    // reports on a thread of its own that reads the handle first.
    const bool bReported = client.cvWorker.wait_for(lock, kLossReportWait, [&] {
        return client.nLossReports >= client.nConnections - client.nClosedByLibrary;
    });
    if (!client.dqOutgoing.empty()) {
        QV_LOG_INFO("Quorvane_destroy", "%d queued messages dropped with the client",
                    static_cast<int>(client.dqOutgoing.size()));
    }
    manager.mapClients.erase(client.nId);
    // The MQTT library's receiving thread, while it runs for another client, may still be
    // finishing this one's last message: the handle is then parked, disconnected and
    // silent (its trampolines find no client), and destroyed with the next client whose
    // disconnect stops that thread.
    std::vector<MQTTClient> vecDestroy;
    if (!bReported) {
        QV_LOG_ERROR("Quorvane_destroy", "the MQTT library did not report the end of a connection in %d s: its client "
                     "is left undestroyed", static_cast<int>(kLossReportWait.count()));
    } else if (!bReceiverStopped) {
        manager.vecParked.push_back(client.hClient);
    } else {
        vecDestroy = std::move(manager.vecParked);
        manager.vecParked.clear();
        vecDestroy.push_back(client.hClient);
    }
    client.hClient = nullptr;
    const bool bWatchedNetwork = client.bWatchesNetwork;
    lock.unlock();
    for (MQTTClient& hClient : vecDestroy) MQTTClient_destroy(&hClient);
    client.thrWorker.detach();
    delete &client;
    if (bWatchedNetwork) KeepNetworkWatch(manager, false);
    lock.lock();
    --manager.nClientsAlive;
    manager.cvCalls.notify_all();
}
