// The lock that every wrapper's callback state shares, the waits on it, the lock that runs the
// MQTT library's session calls one at a time, and the trampolines' context: what the pieces of
// CMQTTClientWrapper (MQTTClientWrapper.cpp, InFlightWindow.cpp, ConnectFailure.cpp,
// RetiredClients.cpp, Trampolines.cpp) have in common.
#pragma once

#include <condition_variable>
#include <mutex>

#include "MQTTClientWrapper.h"

// Guards every wrapper's callback fields, callback counts and in-flight count, the
// trampoline targets, the dispatching threads and the retired clients. One mutex for all: a
// trampoline may be called for a wrapper that is being destroyed, so the check that it is
// alive and the use of its fields must share a lock that outlives it. Held only briefly (at
// most while asking which threads still run, see DestroyFinishedClients), never across a
// call out.
extern std::mutex g_mtxCallbacks;
extern std::condition_variable g_cvCallbacks;
// Threads waiting on g_cvCallbacks (for callbacks to end, or for a place in the window).
// The trampolines run for every message and acknowledgement, and wake nobody when nobody
// waits.
extern int g_nCallbackWaiters;

// Waits on g_cvCallbacks as one of the counted waiters; the caller holds the lock.
template <typename Predicate>
inline void WaitForCallbackState(std::unique_lock<std::mutex>& lock, Predicate pred) {
    ++g_nCallbackWaiters;
    g_cvCallbacks.wait(lock, pred);
    --g_nCallbackWaiters;
}

// Wakes the waiters after a change made under the lock; bWaiters is g_nCallbackWaiters > 0
// as read under that lock.
inline void NotifyCallbackWaiters(bool bWaiters) {
    if (bWaiters) g_cvCallbacks.notify_all();
}

// The MQTT library's calls that start or stop a client's session run one at a time, across
// all clients: MQTTClient_create, MQTTClient_connect, MQTTClient_disconnect and
// MQTTClient_destroy. Disconnecting or destroying the last connected client stops the
// library's receiving thread, letting go of the library's own lock while it waits: a connect
// of another client begun meanwhile finds the thread still running, does not start one, and
// then waits for an answer that nobody reads; a client created meanwhile is freed with the
// library's list of clients when the last one is destroyed. (A retired client is torn down
// outside the channel's lock, so this can happen beside a connect.) Held while the broker
// is waited for, but never by a callback, nor while waiting for one.
extern std::mutex g_mtxClientLifetime;

// The context of one MQTT client's trampolines: its wrapper, or null once the wrapper is
// going. Freed after the MQTT client.
struct TrampolineTarget {
    CMQTTClientWrapper* pWrapper = nullptr;
};
