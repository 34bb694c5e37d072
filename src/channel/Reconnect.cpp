// The channel's reconnection setting: its delays, the back-off and its jitter.
#include "Reconnect.h"

#include <mutex>
#include <random>

#include "quorvane.h"

namespace {

// Guards the delays.
std::mutex& ReconnectMutex() {
    static auto* pMutex = new std::mutex();  // never destroyed: a client thread may outlive exit
    return *pMutex;
}
ReconnectDelays g_delays;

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
