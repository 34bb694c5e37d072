// Which client the receiving thread delivered last, and the destruction of retired clients
// once that thread has moved on.
#include "RetiredClients.h"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "thread_id.h"

namespace {

// The MQTT library delivers messages on its receiving thread, one process-wide thread for all
// its clients. When the message callback returns, that thread takes the message off the
// client's queue before it lets go of the client, so a client whose callback has returned
// may not be destroyed yet. The thread handles one message at a time: once it has entered the
// callback for another client, or has ended, it is done with the earlier one. For each thread
// that has delivered a message: whose message it delivered last.
std::map<ThreadId, const TrampolineTarget*> g_mapLastDelivery;

// Disconnected clients waiting for the receiving thread to move on, with their targets.
std::vector<std::pair<MQTTClient, TrampolineTarget*>>& RetiredClients() {
    static auto* pRetired = new std::vector<std::pair<MQTTClient, TrampolineTarget*>>();
    return *pRetired;
}

}  // namespace

void RecordDelivery(const TrampolineTarget* pTarget) {
    thread_local const ThreadId t_nTid = CurrentThreadId();
    thread_local const TrampolineTarget* t_pLastTarget = nullptr;
    if (t_pLastTarget == pTarget) return;
    g_mapLastDelivery[t_nTid] = pTarget;
    t_pLastTarget = pTarget;
}

// Destroys the retired clients no thread may still be delivering a message of. Called on the
// application's side only, never inside a callback.
void DestroyFinishedClients() {
    std::vector<std::pair<MQTTClient, TrampolineTarget*>> vecFinished;
    {
        // Under the lock: a thread that takes over the number of one that ended must not
        // record a delivery between the look and the erase.
        std::lock_guard<std::mutex> lock(g_mtxCallbacks);
        for (auto it = g_mapLastDelivery.begin(); it != g_mapLastDelivery.end();) {
            it = ThreadRuns(it->first) ? std::next(it) : g_mapLastDelivery.erase(it);
        }
        auto& vecRetired = RetiredClients();
        for (auto it = vecRetired.begin(); it != vecRetired.end();) {
            bool bDelivering = false;
            for (const auto& delivery : g_mapLastDelivery) bDelivering = bDelivering || delivery.second == it->second;
            if (bDelivering) {
                ++it;
            } else {
                vecFinished.push_back(*it);
                it = vecRetired.erase(it);
            }
        }
    }
    for (auto& finished : vecFinished) {
        {
            std::lock_guard<std::mutex> lock(g_mtxClientLifetime);
            MQTTClient_destroy(&finished.first);
        }
        delete finished.second;
    }
}

void RetireClient(MQTTClient hClient, TrampolineTarget* pTarget) {
    {
        std::lock_guard<std::mutex> lock(g_mtxCallbacks);
        RetiredClients().emplace_back(hClient, pTarget);
    }
    constexpr int kEndWaitMs = 20;
    for (int nWaitedMs = 0;; nWaitedMs += 2) {
        DestroyFinishedClients();
        {
            std::lock_guard<std::mutex> lock(g_mtxCallbacks);
            bool bPending = false;
            for (const auto& retired : RetiredClients()) bPending = bPending || retired.second == pTarget;
            if (!bPending || nWaitedMs >= kEndWaitMs) return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}
