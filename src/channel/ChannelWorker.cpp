// A client's worker thread: the connects (the application's and the library's own after a
// loss), the subscriptions, the back-off between reconnection attempts, the watch on a send
// the broker stopped taking, the connection check, and at last the client's destruction.
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "LogPrint.h"
#include "MQTTClientManager.h"
#include "Reconnect.h"
#include "SdkContext.h"
#include "socket_progress.h"

namespace {

using Clock = std::chrono::steady_clock;

// How long after a loss report the MQTT library's receiving thread is given to end.
constexpr auto kAfterLoss = std::chrono::milliseconds(200);

int32_t SubscribeOnWorker(CMQTTClientManager& manager, std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client,
                          const std::string& strTopic, int nQos) {
    const auto start = Clock::now();
    client.bWorkerInCall = true;
    lock.unlock();
    int nGranted = nQos;
    const int rc = client.subscribe(strTopic, nQos, &nGranted);
    lock.lock();
    client.bWorkerInCall = false;
    manager.cvCalls.notify_all();
    if (rc == MQTTCLIENT_FAILURE) {
        // The MQTT library closes the connection when no SUBACK comes within 10 s, and
        // reports the same code when the broker closed it first: mosquitto answers a filter
        // it finds invalid (such as "/a/#/b") that way, RabbitMQ a topic its permissions
        // forbid. Which came first, the loss reported tells.
        if (client.tpLastLossReport >= start && client.tpLastLossReport < start + std::chrono::milliseconds(9500)) {
            QV_LOG_ERROR("CMQTTClientWrapper::subscribe",
                         "the broker closed the connection in answer to the subscription to %s (a filter it finds "
                         "invalid, or one its permissions forbid)",
                         strTopic.c_str());
        } else if (Clock::now() - start >= std::chrono::milliseconds(9500) && client.eState != ClientState::Created &&
                   client.eState != ClientState::Closing) {
            // (Not after a stop: the application closed the connection then.)
            QV_LOG_ERROR("CMQTTClientWrapper::subscribe",
                         "no answer to the subscription to %s within 10 s: the MQTT library closed the connection",
                         strTopic.c_str());
        }
    }
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("Quorvane_subscribe", "subscribe failed, rc = %d.", rc);
        return MqttResult(rc);
    }
    client.rememberSubscription(strTopic, nQos);
    return QUORVANE_OK;
}

// One connect, the application's (bReconnect false) or the library's own. The state is
// Connecting or Reconnecting on entry.
WorkResult ConnectOnWorker(CMQTTClientManager& manager, std::unique_lock<std::mutex>& lock,
                           CMQTTClientWrapper& client) {
    WorkResult result;
    const SdkContext context = GetSdkContext();
    // The URI is read again here: a registration since Quorvane_create may have changed it.
    if (!context.strServerURI.empty() && RefusedBrokerUri("Quorvane_connect", context.strServerURI)) {
        result.nCode = QUORVANE_E_NOT_CONFIGURED;
        return result;
    }
    MQTTConnectParam param;
    param.nKeepAliveInterval = KeepAliveSetting();
    param.strUserName = context.strAppKey;
    param.strPassword = context.strAppSecret;
    param.strServerURI = context.strServerURI;

    // The MQTT library stops its receiving thread when the last connection ends, and lets go
    // of its lock on the way: a connect begun then finds the thread still running, starts
    // none, and waits its whole time-out for an answer nobody reads. So no connect begins
    // while a disconnect runs on another thread, nor in the moment after a loss, while the
    // thread that reported it ends.
    client.cvWorker.wait_until(lock, client.tpLastLossReport + kAfterLoss, [&] {
        return client.eState == ClientState::Closing;
    });
    client.cvWorker.wait(lock, [&] { return client.nClosing == 0; });
    if (client.eState != ClientState::Connecting && client.eState != ClientState::Reconnecting) {
        result.nCode = client.bCurrent ? MqttResult(MQTTCLIENT_DISCONNECTED) : QUORVANE_E_NO_CLIENT;
        return result;
    }
    client.bWorkerInConnect = true;
    client.bCloseAfterConnect = false;
    client.bLostDuringConnect = false;
    lock.unlock();
    bool bSessionPresent = false;
    int64_t nSocket = -1;
    const int rc = client.connect(param, &bSessionPresent, &nSocket);
    lock.lock();
    client.bWorkerInConnect = false;
    if (rc != MQTTCLIENT_SUCCESS) {
        QV_LOG_ERROR("Quorvane_connect", "connect failed, rc = %d", rc);
        result.nCode = MqttResult(rc);
        return result;
    }
    ++client.nConnections;
    client.nSocket = nSocket;
    const bool bWanted = client.eState == ClientState::Connecting || client.eState == ClientState::Reconnecting;
    if (client.bCloseAfterConnect || !bWanted) {
        // Stopped while it connected: closed again, and the caller has returned already.
        client.bCloseAfterConnect = false;
        lock.unlock();
        const int rcClose = client.disconnect();
        lock.lock();
        CountClose(client, rcClose);
        result.nCode = client.bCurrent ? MqttResult(MQTTCLIENT_DISCONNECTED) : QUORVANE_E_NO_CLIENT;
        return result;
    }
    client.eState = ClientState::Connected;
    client.bAutoReconnect = true;
    client.nReconnectAttempt = 0;
    result.bConnected = true;
    client.cvSender.notify_all();
    if (client.bLostDuringConnect) {
        manager.reportLoss(client, false, std::string());
        return result;
    }
    if (bSessionPresent) return result;
    // The broker holds no session for this client (it restarted without saving its state,
    // or dropped it): what was subscribed through this client is subscribed again. A
    // failure is returned, but the connection stays and the other topics are still tried.
    const std::vector<std::pair<std::string, int>> vecTopics = client.vecSubscriptions;
    for (const auto& subscription : vecTopics) {
        if (!client.isUp()) break;
        QV_LOG_INFO("Quorvane_connect", "broker holds no session: subscribing %s again with QoS %d",
                    subscription.first.c_str(), subscription.second);
        const int32_t nCode = SubscribeOnWorker(manager, lock, client, subscription.first, subscription.second);
        if (nCode != QUORVANE_OK && result.nCode == QUORVANE_OK) result.nCode = nCode;
    }
    return result;
}

void RunWorkItem(CMQTTClientManager& manager, std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client,
                 const WorkItem& item) {
    WorkResult result;
    if (item.eKind == WorkKind::Connect) {
        if (client.isUp()) {
            QV_LOG_INFO("Quorvane_connect", "already connected: nothing to do");
            result.bConnected = true;
        } else if (client.setWaiting.count(item.nTicket) == 0) {
            return;  // its caller was stopped before it began
        } else {
            const ClientState eBefore = client.eState;
            const int nWaitingFor = client.nReconnectAttempt;
            const bool bReconnecting = client.bAutoReconnect && CurrentReconnectDelays().On() &&
                                       (eBefore == ClientState::Lost || eBefore == ClientState::WaitingToReconnect);
            client.eState = ClientState::Connecting;
            result = ConnectOnWorker(manager, lock, client);
            if (result.bConnected && eBefore == ClientState::WaitingToReconnect) {
                QV_LOG_INFO("ReconnectChannel", "reconnection stopped before attempt %d: the application connected",
                            nWaitingFor);
            }
            if (!result.bConnected && client.eState == ClientState::Connecting) {
                // Failed: the library's own reconnection goes on where it was (after the
                // connection-lost callback, when the application connects from there).
                client.eState = bReconnecting ? eBefore : ClientState::Created;
            }
        }
    } else if (!client.isUp()) {
        result.nCode = AnswerNotConnected(item.eKind);  // the connect it waited for failed
    } else if (item.eKind == WorkKind::Subscribe) {
        result.nCode = SubscribeOnWorker(manager, lock, client, item.strTopic, item.nQos);
    } else {
        client.bWorkerInCall = true;
        lock.unlock();
        const int rc = client.unsubscribe(item.strTopic);
        lock.lock();
        client.bWorkerInCall = false;
        manager.cvCalls.notify_all();
        if (rc != MQTTCLIENT_SUCCESS) {
            QV_LOG_ERROR("Quorvane_unsubscribe", "unsubscribe failed, rc = %d.", rc);
            result.nCode = MqttResult(rc);
        }
    }
    FinishWork(manager, client, item.nTicket, result);
}

// Why the library's own reconnection is to end, or null.
const char* ReconnectStopReason(const CMQTTClientWrapper& client) {
    if (!client.bCurrent) return "the client was destroyed";
    if (!client.bAutoReconnect) return "the application disconnected or finished";
    if (!CurrentReconnectDelays().On()) return "reconnection was turned off";
    return nullptr;
}

void ScheduleReconnect(CMQTTClientWrapper& client) {
    ++client.nReconnectAttempt;
    const int32_t nWaitMs = JitteredWaitMs(BackoffCeilingMs(CurrentReconnectDelays(), client.nReconnectAttempt));
    QV_LOG_INFO("ReconnectChannel", "reconnect attempt %d in %d ms", client.nReconnectAttempt, nWaitMs);
    client.eState = ClientState::WaitingToReconnect;
    client.tpReconnectAt = Clock::now() + std::chrono::milliseconds(nWaitMs);
}

// The reconnection's next step, when one is due; false when there was nothing to do.
bool StepReconnection(CMQTTClientManager& manager, std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client) {
    if (client.eState == ClientState::Lost) {
        if (!client.bLossHandled) return false;
        if (ReconnectStopReason(client) != nullptr) {
            client.eState = ClientState::Created;
        } else {
            client.nReconnectAttempt = 0;
            client.nHastenedAttempt = 0;
            ScheduleReconnect(client);
        }
        return true;
    }
    if (client.eState != ClientState::WaitingToReconnect) return false;
    if (const char* szStop = ReconnectStopReason(client)) {
        QV_LOG_INFO("ReconnectChannel", "reconnection stopped before attempt %d: %s", client.nReconnectAttempt, szStop);
        client.eState = ClientState::Created;
        return true;
    }
    if (Clock::now() < client.tpReconnectAt) {
        client.cvWorker.wait_until(lock, client.tpReconnectAt);
        return true;  // looked at again: the wait may have ended for a stop
    }
    client.eState = ClientState::Reconnecting;
    const int nAttempt = client.nReconnectAttempt;
    const WorkResult result = ConnectOnWorker(manager, lock, client);
    if (result.bConnected) {
        QV_LOG_INFO("ReconnectChannel", "reconnected after %d attempts", nAttempt);
    } else if (client.eState == ClientState::Reconnecting) {
        ScheduleReconnect(client);
    }
    return true;
}

// While the sender is inside the MQTT library: a connection on which the broker took no byte
// for kSendStallMs is closed and counts as lost. False when there was nothing to watch.
bool WatchSend(CMQTTClientManager& manager, std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client) {
    if (!client.bSenderInPublish || !client.isUp()) return false;
    client.cvWorker.wait_for(lock, std::chrono::seconds(1));
    if (!client.bSenderInPublish || !client.isUp()) return true;
    const int64_t nAcked = SocketBytesAcked(client.nSocket);
    const auto now = Clock::now();
    if (nAcked >= 0 && nAcked != client.nAckedAtProgress) {
        client.nAckedAtProgress = nAcked;
        client.tpProgress = now;
        return true;
    }
    if (now - client.tpProgress < std::chrono::milliseconds(kSendStallMs)) return true;
    QV_LOG_ERROR("CMQTTClientWrapper::publish",
                 "the broker took no bytes for %d s while a message waited to be sent: the connection counts as lost",
                 kSendStallMs / 1000);
    CloseAsLost(manager, lock, client, "the broker took no bytes for " + std::to_string(kSendStallMs / 1000) + " s");
    return true;
}

}  // namespace

void CloseAsLost(CMQTTClientManager& manager, std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client,
                 const std::string& strCause) {
    lock.unlock();
    const int rc = client.disconnect();
    lock.lock();
    CountClose(client, rc);
    manager.reportLoss(client, true, strCause);
}

void FinishWork(CMQTTClientManager& manager, CMQTTClientWrapper& client, uint64_t nTicket, WorkResult result) {
    if (client.setWaiting.count(nTicket) != 0) client.mapResults[nTicket] = result;
    manager.cvCalls.notify_all();
}

void RunWorker(CMQTTClientManager& manager, CMQTTClientWrapper& client) {
    std::unique_lock<std::mutex> lock(manager.mtx);
    for (;;) {
        if (client.eState == ClientState::Closing && !client.bWorkerInConnect) {
            TakeApart(manager, lock, client);
            return;
        }
        if (!client.dqWork.empty()) {
            const WorkItem item = std::move(client.dqWork.front());
            client.dqWork.pop_front();
            client.nTicketRunning = item.nTicket;
            RunWorkItem(manager, lock, client, item);
            client.nTicketRunning = 0;
            manager.cvCalls.notify_all();
            continue;
        }
        if (StepReconnection(manager, lock, client)) continue;
        if (StepCheck(manager, lock, client)) continue;
        if (WatchSend(manager, lock, client)) continue;
        client.cvWorker.wait(lock);
    }
}

bool RefusedBrokerUri(const char* szExport, const std::string& strServerURI) {
    if (AllowPlaintextSetting()) return false;
    for (const char* szScheme : {"ssl://", "mqtts://", "wss://"}) {
        if (strServerURI.compare(0, std::strlen(szScheme), szScheme) == 0) return false;
    }
    const size_t nSchemeEnd = strServerURI.find("://");
    const std::string strScheme =
        nSchemeEnd == std::string::npos ? "none (read as tcp://)" : strServerURI.substr(0, nSchemeEnd + 3);
    QV_LOG_ERROR(szExport,
                 "broker URI scheme %s would send the app secret in clear: ssl://, mqtts:// or wss:// expected "
                 "(QUORVANE_ALLOW_PLAINTEXT=1 allows it for local tests); nothing sent",
                 strScheme.c_str());
    return true;
}
