// Reconnecting the message channel by itself after a loss: the process-wide setting, the
// back-off with jitter, and the waits that the application's own calls cut short.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

// The delays of Quorvane_setReconnect. 0 and 0: off.
struct ReconnectDelays {
    int32_t nMinDelayMs = 0;
    int32_t nMaxDelayMs = 0;
    bool On() const { return nMaxDelayMs > 0; }
};

// Checks and stores the delays for the current client and later ones, and wakes a
// reconnection that waits, so that it sees them. Returns QUORVANE_OK, or
// QUORVANE_E_NULL_ARGUMENT for a negative value, min > max, or min 0 with max > 0 (the
// setting stays as it was then).
int32_t SetReconnectDelays(int32_t nMinDelayMs, int32_t nMaxDelayMs);
ReconnectDelays CurrentReconnectDelays();

// The longest wait before attempt nAttempt (1, 2, ...): nMinDelayMs * 2^(nAttempt - 1), at
// most nMaxDelayMs.
int32_t BackoffCeilingMs(const ReconnectDelays& delays, int nAttempt);
// The wait itself: drawn uniformly from [nCeilingMs / 2, nCeilingMs] (whole milliseconds), so
// that the clients a broker restart disconnects do not all come back in the same moment.
int32_t JitteredWaitMs(int32_t nCeilingMs);

// What the application last did to the channel. Quorvane_disconnect and the Quorvane_finish
// that ends the last initialisation each begin a new epoch; a connection reconnects by itself
// only when the application opened it in the current epoch. So a loss that the application
// caused, or one reported after it disconnected or finished, starts nothing, and a
// reconnection in progress ends.
uint64_t ChannelEpoch();
// Begins a new epoch and wakes a reconnection that waits. Does not wait itself.
void EndChannelEpoch();
// Wakes a reconnection that waits, after its client has been marked as closing.
void WakeReconnectWaits();

enum class ReconnectAttempt {
    Connected,         // this attempt connected (topics subscribed again if the session was lost)
    AlreadyConnected,  // the application connected meanwhile: nothing was done
    Failed,            // still disconnected: wait and try again
    Stopped,           // the client is no longer the current one, or the epoch has changed
};

// The reconnection of one loss, on the connection-lost thread of the client: waits, then
// fnAttempt, until an attempt connects or finds the client connected, or until bClosing is
// set, the epoch is no longer nEpoch, or reconnection is turned off (each of which ends a wait
// at once). One INFO line per attempt, before its wait, and one at the end.
void ReconnectChannel(uint64_t nEpoch, const std::atomic<bool>& bClosing,
                      const std::function<ReconnectAttempt()>& fnAttempt);
