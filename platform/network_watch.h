// Tells the message channel when an established connection may have died without a word: the
// machine's network changed (an address added or removed, a link going down or up, the default
// route replaced) or the machine woke from sleep. One watcher per process, on a thread of its
// own that sleeps until the system reports something.
#pragma once

#include <cstdint>

enum class NetworkEvent { AddressChanged, LinkChanged, RouteChanged, Resumed };

// Runs on the watcher's thread, once per event the system reported (a burst gives several);
// returns quickly and never calls NetworkWatchStart or NetworkWatchStop (a stop waits for it).
using NetworkEventFn = void (*)(NetworkEvent eEvent, void* pContext);

// Starts the watcher; true when it runs (also when it ran already: the first fn stays).
// False, with nothing started, when the system offers no such notifications.
bool NetworkWatchStart(NetworkEventFn fn, void* pContext);
// Stops the watcher. Once it returns, fn runs nowhere and is not called again. Harmless when
// nothing runs; never called from fn.
void NetworkWatchStop();

// The time the machine has spent suspended since it booted, in milliseconds: the boot clock
// minus the monotonic clock on Linux, interrupt time minus unbiased interrupt time on Windows.
// The watcher reads it on every wake-up; a jump of kResumeJumpMs or more is a resume.
int64_t SuspendedMillis();
constexpr int64_t kResumeJumpMs = 2000;
// How often, at most, the watcher wakes when nothing happens, to read SuspendedMillis(): a
// resume is noticed within this time of the machine waking.
constexpr int64_t kResumeCheckPeriodMs = 5000;
// For tests: the clock SuspendedMillis() reads, or the system's again with nullptr.
void SetSuspendedMillisSource(int64_t (*fnSource)());
