// The connection check: when the network changes or the machine wakes from sleep, a connected
// client's worker makes one round trip to the broker, and no answer within kCheckAnswerMs
// counts as a loss, so a dead connection is noticed in seconds instead of keep-alive
// intervals. The network watcher (platform layer) runs while a client exists.
#include <chrono>
#include <mutex>

#include "LogPrint.h"
#include "MQTTClientManager.h"
#include "network_watch.h"

namespace {

using Clock = std::chrono::steady_clock;

// A burst of changes (an address going, a route with it) makes one check: it starts this
// long after the first.
constexpr auto kCheckSettle = std::chrono::milliseconds(300);
// How long a failed check waits for the MQTT library's own report of the connection it closed.
constexpr auto kCheckLossReportWait = std::chrono::seconds(1);

const char* CauseOf(NetworkEvent eEvent) {
    switch (eEvent) {
    case NetworkEvent::AddressChanged: return "an address of the machine changed";
    case NetworkEvent::LinkChanged: return "a network link went down or up";
    case NetworkEvent::RouteChanged: return "the default route changed";
    case NetworkEvent::Resumed: return "the machine woke from sleep";
    }
    return "the network changed";
}

void OnNetworkEvent(NetworkEvent eEvent, void* pContext) {
    static_cast<CMQTTClientManager*>(pContext)->networkChanged(eEvent);
}

// The clients that keep the watcher running; created once and never destroyed, as the
// manager is.
struct WatchUsers {
    std::mutex mtx;  // taken without the channel's lock, which the watcher's events take
    int nUsers = 0;
};
WatchUsers& Users() {
    static WatchUsers* pUsers = new WatchUsers();
    return *pUsers;
}

}  // namespace

void KeepNetworkWatch(CMQTTClientManager& manager, bool bKeep) {
    WatchUsers& users = Users();
    std::lock_guard<std::mutex> lock(users.mtx);
    if (bKeep && users.nUsers++ == 0 && !NetworkWatchStart(OnNetworkEvent, &manager)) {
        QV_LOG_INFO("CheckConnection", "the system reports no network changes here: a dead connection is noticed "
                    "by the keep-alive alone");
    } else if (!bKeep && --users.nUsers == 0) {
        NetworkWatchStop();
    }
}

void CMQTTClientManager::networkChanged(NetworkEvent eEvent) {
    std::lock_guard<std::mutex> lock(mtx);
    if (pClientWrapper == nullptr) return;
    CMQTTClientWrapper& client = *pClientWrapper;
    const auto now = Clock::now();
    // A change during a check makes one more after it: the answer may have come just before.
    if ((client.eState == ClientState::Connected || client.eState == ClientState::Checking) && !client.bCheckDue) {
        client.bCheckDue = true;
        client.szCheckCause = CauseOf(eEvent);
        client.tpCheckAt = now + kCheckSettle;
        client.cvWorker.notify_all();
    } else if (client.eState == ClientState::WaitingToReconnect && client.nHastenedAttempt != client.nReconnectAttempt &&
               client.tpReconnectAt > now + kCheckSettle) {
        // The network that was missing may be back: the waiting attempt starts now, once per
        // attempt, so a link that keeps changing cannot undo the back-off.
        client.nHastenedAttempt = client.nReconnectAttempt;
        client.tpReconnectAt = now + kCheckSettle;
        QV_LOG_INFO("ReconnectChannel", "%s: reconnect attempt %d now", CauseOf(eEvent), client.nReconnectAttempt);
        client.cvWorker.notify_all();
    }
}

bool StepCheck(CMQTTClientManager& manager, std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client) {
    if (!client.bCheckDue || client.eState == ClientState::Checking) return false;
    if (client.eState != ClientState::Connected) {
        client.bCheckDue = false;  // lost, stopped or closed meanwhile: nothing left to check
        return true;
    }
    // A message being written goes first, and its stall watch (WatchSend) tells a dead
    // connection meanwhile: behind a large message on a slow link the answer could take
    // longer than the check's wait, and a live connection would count as lost.
    if (client.bSenderInPublish) return false;
    if (Clock::now() < client.tpCheckAt) {
        client.cvWorker.wait_until(lock, client.tpCheckAt);
        return true;  // looked at again: the wait may have ended for a stop
    }
    client.bCheckDue = false;
    client.eState = ClientState::Checking;
    QV_LOG_INFO("CheckConnection", "%s: checking the connection with one round trip to the broker",
                client.szCheckCause);
    // Not one of the application's calls: a stop does not wait for it (bWorkerInCall).
    const auto start = Clock::now();
    lock.unlock();
    const int rc = client.check();
    lock.lock();
    const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    const bool bStopped = client.eState == ClientState::Created || client.eState == ClientState::Closing;
    if (bStopped || (rc == MQTTCLIENT_SUCCESS && client.eState != ClientState::Checking)) {
        QV_LOG_INFO("CheckConnection", "the check ended after %ld ms: the connection was closed or lost meanwhile",
                    static_cast<long>(nMs));
        return true;
    }
    if (rc == MQTTCLIENT_SUCCESS) {
        client.eState = ClientState::Connected;
        client.cvSender.notify_all();
        QV_LOG_INFO("CheckConnection", "the broker answered in %ld ms: the connection is alive", static_cast<long>(nMs));
        return true;
    }
    if (nMs >= kCheckAnswerMs - 500) {
        QV_LOG_INFO("CheckConnection", "no answer from the broker within %d s: the connection counts as lost",
                    kCheckAnswerMs / 1000);
    } else {
        QV_LOG_INFO("CheckConnection", "the connection ended during the check, after %ld ms (rc = %d)",
                    static_cast<long>(nMs), rc);
    }
    // The MQTT library closes the connection when it fails the call, and reports that as a
    // loss on a thread of its own; if it does not, the connection is closed here.
    client.cvWorker.wait_for(lock, kCheckLossReportWait, [&] { return client.eState != ClientState::Checking; });
    if (client.eState == ClientState::Checking) CloseAsLost(manager, lock, client, "no answer to the connection check");
    return true;
}
