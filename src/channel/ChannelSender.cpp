// A client's sender thread: hands the outgoing queue to the MQTT library in order (a run of
// QoS 0 messages in one round, any other message alone) while the client is connected, records the QoS 1 and 2 messages until the broker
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
#include <vector>

#include "LogPrint.h"
#include "MQTTClientManager.h"
#include "socket_progress.h"

namespace {

constexpr int kWakeEvery = 64;
constexpr size_t kWakeEveryBytes = size_t{256} << 10;
// A run of QoS 0 messages handed over in one round: at most this many, and it ends with the
// message that reaches this many payload bytes.
constexpr size_t kRunMessages = 32;
constexpr size_t kRunBytes = size_t{64} << 10;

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
    std::vector<OutgoingMessage> vecRun;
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
        // A run of QoS 0 messages goes to the MQTT library in one round without the lock, so
        // that the publisher and the sender meet on the lock once per run, not per message.
        vecRun.clear();
        size_t nRunBytes = 0;
        do {
            nRunBytes += client.dqOutgoing.front().strPayload.size();
            vecRun.push_back(std::move(client.dqOutgoing.front()));
            client.dqOutgoing.pop_front();
        } while (vecRun.front().nQos == 0 && !client.dqOutgoing.empty() && client.dqOutgoing.front().nQos == 0 &&
                 vecRun.size() < kRunMessages && nRunBytes < kRunBytes);
        client.nQueuedBytes -= nRunBytes;
        const int nSendQos = vecRun.front().nQos == 2 && client.bQos2AsQos1 ? 1 : vecRun.front().nQos;
        client.bSenderInPublish = true;
        client.tpProgress = std::chrono::steady_clock::now();
        if (bTellWorker) {
            client.nAckedAtProgress = SocketBytesAcked(client.nSocket);
            client.cvWorker.notify_all();  // the worker watches the send
            bTellWorker = false;
        }
        lock.unlock();
        int nToken = 0;
        int rc = MQTTCLIENT_SUCCESS;
        size_t nSent = 0;
        for (; nSent < vecRun.size(); ++nSent) {
            rc = client.publish(vecRun[nSent], nSendQos, &nToken);
            if (rc != MQTTCLIENT_SUCCESS) break;
            // Freed before the lock is taken.
            std::string().swap(vecRun[nSent].strTopic);
            std::string().swap(vecRun[nSent].strPayload);
        }
        lock.lock();
        client.bSenderInPublish = false;
        if (client.bCheckDue) client.cvWorker.notify_all();  // a check waited for this send
        // What the run did not hand over goes back to the head of the queue, in its order.
        for (size_t i = vecRun.size(); i > nSent + 1; --i) {
            client.nQueuedBytes += vecRun[i - 1].strPayload.size();
            client.dqOutgoing.push_front(std::move(vecRun[i - 1]));
        }
        bool bWake = nSent + 1 < vecRun.size();
        const int nQos = vecRun.front().nQos;
        if (nQos == 0) client.anOpen[0] -= static_cast<int>(nSent);
        if (nSent == vecRun.size()) {
            if (nQos > 0) {
                // A QoS 1 or 2 message the MQTT library holds until the broker acknowledges
                // it, and sends again after a reconnect. Its completion may have come already.
                client.setQos2ToVerify.erase(nToken);
                if (client.setEarlyCompletions.erase(nToken) != 0) {
                    --client.anOpen[nQos];
                    if (nSendQos == 2 && !client.bQos2AsQos1) client.setQos2ToVerify.insert(nToken);
                } else {
                    client.mapAwaiting[nToken] = {nQos, nSendQos};
                }
            }
        } else if ((rc == MQTTCLIENT_DISCONNECTED || rc == MQTTCLIENT_FAILURE) && !client.bStopThreads) {
            // The connection went while the message was on its way (a QoS 0 one the MQTT
            // library let go of, or one it never took): first in line once connected again.
            client.nQueuedBytes += vecRun[nSent].strPayload.size();
            client.dqOutgoing.push_front(std::move(vecRun[nSent]));
            bWake = true;
        } else {
            --client.anOpen[nQos];
            QV_LOG_ERROR("CMQTTClientWrapper::publish", "Failed to publish message, return code %d", rc);
            bWake = true;
        }
        nUnannounced += static_cast<int>(nSent);
        nUnannouncedBytes += nRunBytes;
        if (bWake || client.dqOutgoing.empty() || nUnannounced >= kWakeEvery || nUnannouncedBytes >= kWakeEveryBytes) {
            fnWakeCalls();
        }
    }
}
