// What the network watcher's callback reported, for the tests to wait on: a count per kind of
// event, and whether the callback runs at this moment. The callback may be held for a while
// on one kind, so that a test can stop the watcher in the middle of a call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "network_watch.h"

namespace quorvane_test {

class NetworkEventLog {
public:
    static void Callback(NetworkEvent eEvent, void* pContext) { static_cast<NetworkEventLog*>(pContext)->Add(eEvent); }

    // Each later eHold event keeps the callback running for this long before it returns.
    void HoldOn(NetworkEvent eHold, std::chrono::milliseconds hold) {
        std::lock_guard<std::mutex> lock(mtx);
        eHeld = eHold;
        holdFor = hold;
    }
    int Count(NetworkEvent eEvent) {
        std::lock_guard<std::mutex> lock(mtx);
        return anCounts[static_cast<int>(eEvent)];
    }
    bool Inside() {
        std::lock_guard<std::mutex> lock(mtx);
        return bInside;
    }
    // True once the callback has been entered for nAtLeast events of this kind in all.
    bool WaitFor(NetworkEvent eEvent, int nAtLeast, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, timeout, [&] { return anCounts[static_cast<int>(eEvent)] >= nAtLeast; });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mtx);
        for (int& nCount : anCounts) nCount = 0;
    }

private:
    void Add(NetworkEvent eEvent) {
        std::chrono::milliseconds hold(0);
        {
            std::lock_guard<std::mutex> lock(mtx);
            bInside = true;
            ++anCounts[static_cast<int>(eEvent)];
            if (eEvent == eHeld) hold = holdFor;
            cv.notify_all();
        }
        std::this_thread::sleep_for(hold);
        std::lock_guard<std::mutex> lock(mtx);
        bInside = false;
    }

    std::mutex mtx;
    std::condition_variable cv;
    int anCounts[4] = {};  // by NetworkEvent
    bool bInside = false;
    NetworkEvent eHeld = NetworkEvent::Resumed;
    std::chrono::milliseconds holdFor{0};
};

}  // namespace quorvane_test
