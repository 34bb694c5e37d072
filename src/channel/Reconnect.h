// Reconnecting the message channel by itself after a loss: the process-wide setting and the
// back-off with jitter. The attempts themselves are the worker's (ChannelWorker.cpp).
#pragma once

#include <cstdint>

// The delays of Quorvane_setReconnect. 0 and 0: off.
struct ReconnectDelays {
    int32_t nMinDelayMs = 0;
    int32_t nMaxDelayMs = 0;
    bool On() const { return nMaxDelayMs > 0; }
};

// Checks and stores the delays for the current client and later ones. Returns QUORVANE_OK, or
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
