// A client's sender thread: hands the outgoing queue to the MQTT library one message at a
// time while the client is connected, records the QoS 1 and 2 messages until the broker
// acknowledges them, and finds a broker that answers QoS 2 with PUBACK.
//
// It wakes no other thread per message. The worker, which watches a send for a stalled
// broker, is told only when a send begins after the sender has let go of the lock with none
// under way: while messages follow one another the lock is held from the end of one send to
// the start of the next, so the worker keeps watching on its own timed waits. The calls
// waiting for room in a window, or for the queue to drain, are woken every kWakeEvery
// messages (or kWakeEveryBytes) and whenever the queue runs empty: woken for each message,
// a publisher ahead of the sender would be woken, queue one message and wait again, every
// time. Quorvane_publish looks again on its own at least once a second meanwhile.
#include <chrono>
#include <string>
#include <unordered_set>
#include <utility>

#include "LogPrint.h"
#include "MQTTClientManager.h"
#include "socket_progress.h"

namespace {

constexpr int kWakeEvery = 64;
constexpr size_t kWakeEveryBytes = size_t{256} << 10;

// The MQTT library reports the end of a QoS 2 message once it has let go of it (PUBCOMP);
// one it still holds after its completion was reported was answered with a PUBACK, which
// ends nothing at QoS 2. Asked by the sender, which alone publishes: an identifier it was
// given again since then belongs to a new message, and was taken out of the set.
void VerifyQos2(std::unique_lock<std::mutex>& lock, CMQTTClientWrapper& client) {
    std::unordered_set<int> setVerify = std::move(client.setQos2ToVerify);
    client.setQos2ToVerify.clear();
    if (client.bQos2AsQos1) return;
    lock.unlock();
    const std::unordered_set<int> setPending = client.pendingTokens();
    lock.lock();
    for (const int nToken : setVerify) {
        if (setPending.count(nToken) == 0 || client.bQos2AsQos1) continue;
        client.bQos2AsQos1 = true;
        QV_LOG_ERROR("CMQTTClientWrapper::publish",
                     "the broker answered QoS 2 message msgID = %d with PUBACK: it does not complete QoS 2; the "
                     "further QoS 2 messages of this connection are sent at QoS 1",
                     nToken);
    }
}

}  // namespace

void RunSender(CMQTTClientManager& manager, CMQTTClientWrapper& client) {
    std::unique_lock<std::mutex> lock(manager.mtx);
    // The worker may have stopped watching: the lock was let go with no send under way.
    bool bTellWorker = true;
    // Messages handed since the waiting calls were last woken, and their bytes.
    int nUnannounced = 0;
    size_t nUnannouncedBytes = 0;
    const auto fnReady = [&] {
        return client.bStopThreads || (client.isUp() &&
                                       (!client.dqOutgoing.empty() || !client.setQos2ToVerify.empty()));
    };
    const auto fnWakeCalls = [&] {
        nUnannounced = 0;
        nUnannouncedBytes = 0;
        manager.cvCalls.notify_all();
    };
    for (;;) {
        if (!fnReady()) {
            if (nUnannounced > 0) fnWakeCalls();
            bTellWorker = true;
            client.cvSender.wait(lock, fnReady);
        }
        if (client.bStopThreads) return;
        if (!client.setQos2ToVerify.empty()) {
            if (nUnannounced > 0) fnWakeCalls();
            VerifyQos2(lock, client);
            bTellWorker = true;
            continue;
        }
        OutgoingMessage message = std::move(client.dqOutgoing.front());
        client.dqOutgoing.pop_front();
        client.nQueuedBytes -= message.strPayload.size();
        const int nSendQos = message.nQos == 2 && client.bQos2AsQos1 ? 1 : message.nQos;
        client.bSenderInPublish = true;
        client.tpProgress = std::chrono::steady_clock::now();
        if (bTellWorker) {
            client.nAckedAtProgress = SocketBytesAcked(client.nSocket);
            client.cvWorker.notify_all();  // the worker watches the send
            bTellWorker = false;
        }
        lock.unlock();
        int nToken = 0;
        const int rc = client.publish(message, nSendQos, &nToken);
        const size_t nBytes = message.strPayload.size();
        if (rc == MQTTCLIENT_SUCCESS) {
            // Freed before the lock is taken.
            std::string().swap(message.strTopic);
            std::string().swap(message.strPayload);
        }
        lock.lock();
        client.bSenderInPublish = false;
        if (client.bCheckDue) client.cvWorker.notify_all();  // a check waited for this send
        bool bWake = false;
        if (rc == MQTTCLIENT_SUCCESS && message.nQos > 0) {
            // A QoS 1 or 2 message the MQTT library holds until the broker acknowledges it,
            // and sends again after a reconnect. Its completion may have come already.
            client.setQos2ToVerify.erase(nToken);
            if (client.setEarlyCompletions.erase(nToken) != 0) {
                --client.anOpen[message.nQos];
                if (nSendQos == 2 && !client.bQos2AsQos1) client.setQos2ToVerify.insert(nToken);
            } else {
                client.mapAwaiting[nToken] = {message.nQos, nSendQos};
            }
        } else if (rc == MQTTCLIENT_SUCCESS) {
            --client.anOpen[0];
        } else if ((rc == MQTTCLIENT_DISCONNECTED || rc == MQTTCLIENT_FAILURE) && !client.bStopThreads) {
            // The connection went while the message was on its way (a QoS 0 one the MQTT
            // library let go of, or one it never took): first in line once connected again.
            client.nQueuedBytes += message.strPayload.size();
            client.dqOutgoing.push_front(std::move(message));
            bWake = true;
        } else {
            --client.anOpen[message.nQos];
            QV_LOG_ERROR("CMQTTClientWrapper::publish", "Failed to publish message, return code %d", rc);
            bWake = true;
        }
        ++nUnannounced;
        nUnannouncedBytes += nBytes;
        if (bWake || client.dqOutgoing.empty() || nUnannounced >= kWakeEvery || nUnannouncedBytes >= kWakeEveryBytes) {
            fnWakeCalls();
        }
    }
}
