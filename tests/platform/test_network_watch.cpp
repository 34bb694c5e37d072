// The network watcher on every system: the suspended time as the system gives it, a resume
// seen in a jump of that time (through a clock the test moves) but not in a smaller step, and
// the watcher's life: started twice, stopped twice, started again, and never calling once
// its stop has returned, not even when stopped in the middle of a call.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "NetworkEventLog.h"
#include "PlatformChild.h"
#include "network_watch.h"

using quorvane_test::NetworkEventLog;

namespace {

// The watcher reads the clock at least every kResumeCheckPeriodMs; a second is left for a
// loaded machine.
constexpr std::chrono::milliseconds kReadingBound(kResumeCheckPeriodMs + 1000);

// The suspended time as the test sets it, and how many times the watcher has read it.
std::atomic<int64_t> g_nFakeMs{0};
std::atomic<int> g_nReadings{0};

int64_t FakeSuspendedMillis() {
    // Counted before the value is read: a reading counted after the test moved the clock and
    // looked at the count has seen the move.
    ++g_nReadings;
    return g_nFakeMs.load();
}

// Runs each test on the clock above, from 0, and leaves the watcher stopped and the system's
// clock in place afterwards.
class NetworkWatch : public testing::Test {
protected:
    void SetUp() override {
        g_nFakeMs = 0;
        SetSuspendedMillisSource(&FakeSuspendedMillis);
    }
    void TearDown() override {
        NetworkWatchStop();
        SetSuspendedMillisSource(nullptr);
    }

    // Moves the clock, then waits for two more readings: the wake-up that saw the move has
    // then ended, and with it any report it made.
    static bool MoveAndLetTheWatcherLook(int64_t nByMs) {
        g_nFakeMs += nByMs;
        return WaitForReadings(2);
    }
    static bool WaitForReadings(int nMore) {
        const int nUntil = g_nReadings.load() + nMore;
        const auto deadline = std::chrono::steady_clock::now() + nMore * kReadingBound;
        while (g_nReadings.load() < nUntil) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
};

// A sandbox without netlink offers no network notifications at all. (Wine accepts the
// registrations and never reports a change, which these tests do not need.)
#define START_OR_SKIP(log)                                                            \
    if (!NetworkWatchStart(&NetworkEventLog::Callback, &(log)))                       \
    GTEST_SKIP() << "this system offers no network change notifications to a process"

}  // namespace

TEST(SuspendedMillis, TheSystemsReadingIsNeverNegativeAndDoesNotGoBack) {
    const int64_t nFirst = SuspendedMillis();
    EXPECT_GE(nFirst, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int64_t nSecond = SuspendedMillis();
    EXPECT_GE(nSecond, nFirst);
    // Nobody suspends the test machine for two seconds within these 200 ms.
    EXPECT_LT(nSecond - nFirst, kResumeJumpMs);
}

TEST(SuspendedMillis, ReadsTheSourceSetAndTheSystemsAgainOnceItIsTakenAway) {
    SetSuspendedMillisSource([]() -> int64_t { return -424242; });
    EXPECT_EQ(SuspendedMillis(), -424242);
    SetSuspendedMillisSource(nullptr);
    EXPECT_GE(SuspendedMillis(), 0);
}

TEST_F(NetworkWatch, AJumpOfTheSuspendedTimeIsOneResumeAndASmallerStepNone) {
    NetworkEventLog log;
    START_OR_SKIP(log);
    ASSERT_TRUE(MoveAndLetTheWatcherLook(kResumeJumpMs - 500));
    EXPECT_EQ(log.Count(NetworkEvent::Resumed), 0);

    // Measured from the last reading, not from the start: 500 ms short of the jump again.
    ASSERT_TRUE(MoveAndLetTheWatcherLook(kResumeJumpMs - 500));
    EXPECT_EQ(log.Count(NetworkEvent::Resumed), 0);

    g_nFakeMs += kResumeJumpMs + 500;
    EXPECT_TRUE(log.WaitFor(NetworkEvent::Resumed, 1, kReadingBound));
    // Later wake-ups see no new jump.
    ASSERT_TRUE(WaitForReadings(2));
    EXPECT_EQ(log.Count(NetworkEvent::Resumed), 1);
}

TEST_F(NetworkWatch, StartsOnceStopsHarmlesslyAndStartsAgain) {
    NetworkWatchStop();
    NetworkWatchStop();
    NetworkEventLog first;
    NetworkEventLog second;
    START_OR_SKIP(first);
    // Running already: the first callback stays.
    ASSERT_TRUE(NetworkWatchStart(&NetworkEventLog::Callback, &second));
    g_nFakeMs += kResumeJumpMs;
    ASSERT_TRUE(first.WaitFor(NetworkEvent::Resumed, 1, kReadingBound));
    NetworkWatchStop();
    EXPECT_EQ(second.Count(NetworkEvent::Resumed), 0);

    // Stopped: nothing reads the clock any more, and a jump reports nothing.
    const int nReadings = g_nReadings.load();
    g_nFakeMs += kResumeJumpMs;
    std::this_thread::sleep_for(kReadingBound);
    EXPECT_EQ(g_nReadings.load(), nReadings);
    EXPECT_EQ(first.Count(NetworkEvent::Resumed), 1);
    NetworkWatchStop();

    // Started again, with the other callback, from the clock as it is now.
    ASSERT_TRUE(NetworkWatchStart(&NetworkEventLog::Callback, &second));
    ASSERT_TRUE(WaitForReadings(2));
    EXPECT_EQ(second.Count(NetworkEvent::Resumed), 0);
    g_nFakeMs += kResumeJumpMs;
    EXPECT_TRUE(second.WaitFor(NetworkEvent::Resumed, 1, kReadingBound));
    NetworkWatchStop();
    EXPECT_EQ(first.Count(NetworkEvent::Resumed), 1);
}

TEST_F(NetworkWatch, StopInTheMiddleOfACallWaitsForItAndNothingIsCalledAfter) {
    NetworkEventLog log;
    log.HoldOn(NetworkEvent::Resumed, std::chrono::milliseconds(1000));
    START_OR_SKIP(log);
    g_nFakeMs += kResumeJumpMs;
    ASSERT_TRUE(log.WaitFor(NetworkEvent::Resumed, 1, kReadingBound));
    ASSERT_TRUE(log.Inside());  // held for a second
    NetworkWatchStop();
    EXPECT_FALSE(log.Inside());

    g_nFakeMs += kResumeJumpMs;
    std::this_thread::sleep_for(kReadingBound);
    EXPECT_EQ(log.Count(NetworkEvent::Resumed), 1);
    EXPECT_FALSE(log.Inside());
}

namespace {

void IgnoreEvent(NetworkEvent, void*) {}

}  // namespace

QV_CHILD_ACTION(ExitsWithTheWatcherRunning) {
    if (!NetworkWatchStart(&IgnoreEvent, nullptr)) return 3;
    return 7;  // returns from main: the process ends with the watcher's thread running
}

// An application may end without stopping the watcher (it exits while a client still
// exists): the process ends with its own exit code, not in an abort.
TEST(NetworkWatchAtExit, AProcessThatEndsWithTheWatcherRunningEndsNormally) {
    const quorvane_test::ChildResult child = quorvane_test::RunChild("ExitsWithTheWatcherRunning");
    ASSERT_TRUE(child.bFinished);
    if (child.nExitCode == 3) GTEST_SKIP() << "this system offers no network change notifications to a process";
    EXPECT_EQ(child.nExitCode, 7);
}
