// The channel's reconnection after a loss: its delays, the channel epochs, and the waits between attempts.
#include "Reconnect.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include "LogPrint.h"
#include "quorvane.h"

namespace {

// Guards the delays and the epoch; the waits of the reconnections sleep on g_cvReconnect.
// Never held while the MQTT library or the application's code runs.
std::mutex& ReconnectMutex() {
    static auto* pMutex = new std::mutex();  // never destroyed: a connection-lost thread may outlive exit
    return *pMutex;
}
std::condition_variable& ReconnectCondition() {
    static auto* pCondition = new std::condition_variable();
    return *pCondition;
}
ReconnectDelays g_delays;
uint64_t g_nEpoch = 0;

// Why a reconnection is to end, or null; the caller holds the lock.
const char* StopReason(uint64_t nEpoch, const std::atomic<bool>& bClosing) {
    if (bClosing.load()) return "the client was destroyed";
    if (g_nEpoch != nEpoch) return "the application disconnected or finished";
    if (!g_delays.On()) return "reconnection was turned off";
    return nullptr;
}

}  // namespace

int32_t SetReconnectDelays(int32_t nMinDelayMs, int32_t nMaxDelayMs) {
    if (nMinDelayMs < 0 || nMaxDelayMs < 0 || nMinDelayMs > nMaxDelayMs || (nMinDelayMs == 0 && nMaxDelayMs > 0)) {
        return QUORVANE_E_NULL_ARGUMENT;
    }
    {
        std::lock_guard<std::mutex> lock(ReconnectMutex());
        g_delays.nMinDelayMs = nMinDelayMs;
        g_delays.nMaxDelayMs = nMaxDelayMs;
    }
    ReconnectCondition().notify_all();
    return QUORVANE_OK;
}

ReconnectDelays CurrentReconnectDelays() {
    std::lock_guard<std::mutex> lock(ReconnectMutex());
    return g_delays;
}

int32_t BackoffCeilingMs(const ReconnectDelays& delays, int nAttempt) {
    int64_t nCeiling = delays.nMinDelayMs;
    for (int i = 1; i < nAttempt && nCeiling < delays.nMaxDelayMs; ++i) nCeiling *= 2;
    return static_cast<int32_t>(nCeiling < delays.nMaxDelayMs ? nCeiling : delays.nMaxDelayMs);
}

int32_t JitteredWaitMs(int32_t nCeilingMs) {
    thread_local std::mt19937 engine{std::random_device{}()};
    std::uniform_int_distribution<int32_t> draw(nCeilingMs / 2, nCeilingMs);
    return draw(engine);
}

uint64_t ChannelEpoch() {
    std::lock_guard<std::mutex> lock(ReconnectMutex());
    return g_nEpoch;
}

void EndChannelEpoch() {
    {
        std::lock_guard<std::mutex> lock(ReconnectMutex());
        ++g_nEpoch;
    }
    ReconnectCondition().notify_all();
}

void WakeReconnectWaits() {
    // Through the lock: a reconnection between its look at the flag and its wait must not
    // miss this.
    { std::lock_guard<std::mutex> lock(ReconnectMutex()); }
    ReconnectCondition().notify_all();
}

void ReconnectChannel(uint64_t nEpoch, const std::atomic<bool>& bClosing,
                      const std::function<ReconnectAttempt()>& fnAttempt) {
    {
        std::lock_guard<std::mutex> lock(ReconnectMutex());
        if (StopReason(nEpoch, bClosing) != nullptr) return;  // off, or not the application's connection
    }
    for (int nAttempt = 1;; ++nAttempt) {
        std::unique_lock<std::mutex> lock(ReconnectMutex());
        const char* szStop = StopReason(nEpoch, bClosing);
        if (szStop == nullptr) {
            // The delays are read for each wait: a change applies from the next one.
            const int32_t nWaitMs = JitteredWaitMs(BackoffCeilingMs(g_delays, nAttempt));
            lock.unlock();
            QV_LOG_INFO("ReconnectChannel", "reconnect attempt %d in %d ms", nAttempt, nWaitMs);
            lock.lock();
            ReconnectCondition().wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs),
                                            [&] { return StopReason(nEpoch, bClosing) != nullptr; });
            szStop = StopReason(nEpoch, bClosing);
        }
        lock.unlock();
        if (szStop != nullptr) {
            QV_LOG_INFO("ReconnectChannel", "reconnection stopped before attempt %d: %s", nAttempt, szStop);
            return;
        }
        switch (fnAttempt()) {
        case ReconnectAttempt::Connected:
            QV_LOG_INFO("ReconnectChannel", "reconnected after %d attempts", nAttempt);
            return;
        case ReconnectAttempt::AlreadyConnected:
            QV_LOG_INFO("ReconnectChannel", "reconnection stopped before attempt %d: the application connected",
                        nAttempt);
            return;
        case ReconnectAttempt::Stopped:
            QV_LOG_INFO("ReconnectChannel", "reconnection stopped before attempt %d: %s", nAttempt,
                        "the client was replaced, or the application disconnected or finished");
            return;
        case ReconnectAttempt::Failed:
            break;
        }
    }
}
