// The connection check that a network change or a resume from sleep starts: a live
// connection answers and is left alone, a dead one counts as lost within the check's 5 s,
// a burst makes one check, the stopping calls keep their bound during a check, a waiting
// reconnection is brought forward, and the setting turns all of it off.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "FakeBroker.h"
#include "LogCapture.h"
#include "MQTTClientManager.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "TestFiles.h"
#include "TestProcess.h"
#include "network_watch.h"
#include "quorvane.h"

using namespace quorvane_test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

constexpr const char* kCheck = "CheckConnection";
const std::string kPublicTopic = std::string("/") + kTestAppKey + "/5";

size_t CountSince(size_t nMark, const std::string& strFunction, const std::string& strPrefix) {
    return LogCapture::Instance().CountSince(nMark, strFunction, strPrefix);
}

// A clock of suspended time the test moves, for the watcher's resume detection.
std::atomic<int64_t> g_nSuspendedMs{0};
std::atomic<int> g_nClockReads{0};
int64_t TestSuspendedMillis() {
    ++g_nClockReads;
    return g_nSuspendedMs.load();
}

// A mosquitto broker (no persistence) and the library connected to it with reconnection
// on, subscribed to its public topic.
class NetworkCheck : public ::testing::Test {
protected:
    void SetUp() override {
        nMark = LogCapture::Instance().Mark();
        AllowPlaintextBroker();
        // The changes come from the test: the machine's own (other processes making links)
        // would start checks of their own. The tests of the watcher turn it on.
        setenv("QUORVANE_NETWORK_WATCH", "0", 0);
        SetSuspendedMillisSource(&TestSuspendedMillis);
        ASSERT_EQ(Quorvane_init_ex("https://platform.invalid", "https://push.invalid"), QUORVANE_OK);
        broker = std::make_unique<MosquittoBroker>(Persistence::None);
        SetRegistration(broker->PlainUri());
    }
    void TearDown() override {
        broker->Resume();
        Quorvane_disconnect_ex();
        Quorvane_destroy();
        Quorvane_finish();
        SetSuspendedMillisSource(nullptr);
    }
    void Connect(int32_t nMinDelayMs = 100, int32_t nMaxDelayMs = 1000) {
        ASSERT_EQ(Quorvane_setReconnect(nMinDelayMs, nMaxDelayMs), QUORVANE_OK);
        ClientCallbacks callbacks = app.Record();
        ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << broker->Output();
        ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK) << Log().Dump();
    }
    static void NetworkChanged(NetworkEvent eEvent) { CMQTTClientManager::Instance().networkChanged(eEvent); }
    size_t Checks() const { return CountSince(nMark, kCheck, ""); }
    bool WaitForCheckLine(const std::string& strPrefix, milliseconds timeout) const {
        return WaitUntil([&] { return CountSince(nMark, kCheck, strPrefix) > 0; }, timeout);
    }
    bool Connected() const {
        unsigned char bDisconnected = 1;
        return Quorvane_isConnected(&bDisconnected) == QUORVANE_OK && bDisconnected == 0;
    }
    LogCapture& Log() { return LogCapture::Instance(); }

    std::unique_ptr<MosquittoBroker> broker;
    AppCallbacks app;
    size_t nMark = 0;
};

}  // namespace

// Every cause starts a check of its own line; a live broker answers it, and the connection
// goes on as before: no loss, no reconnection, a push arrives.
TEST_F(NetworkCheck, ALiveConnectionAnswersAndIsLeftAlone) {
    Connect();
    const struct {
        NetworkEvent eEvent;
        const char* szLine;
    } kCauses[] = {
        {NetworkEvent::AddressChanged, "an address of the machine changed: checking the connection"},
        {NetworkEvent::LinkChanged, "a network link went down or up: checking the connection"},
        {NetworkEvent::RouteChanged, "the default route changed: checking the connection"},
        {NetworkEvent::Resumed, "the machine woke from sleep: checking the connection"},
    };
    for (const auto& cause : kCauses) {
        const size_t nBefore = CountSince(nMark, kCheck, "the broker answered in ");
        NetworkChanged(cause.eEvent);
        ASSERT_TRUE(WaitForCheckLine(cause.szLine, seconds(2))) << cause.szLine << Log().Dump();
        ASSERT_TRUE(WaitUntil([&] { return CountSince(nMark, kCheck, "the broker answered in ") > nBefore; },
                              seconds(2)))
            << Log().Dump();
    }
    EXPECT_EQ(app.ConnectionLostCount(), 0);
    EXPECT_EQ(CountSince(nMark, "ReconnectChannel", ""), 0u) << Log().Dump();
    EXPECT_TRUE(Connected());
    PeerClient peer(broker->PlainUri(), "qv-peer", kTestAppKey, kTestAppSecret);
    ASSERT_EQ(peer.Publish(kPublicTopic, "after the checks", 1), 0);
    EXPECT_TRUE(app.messages.WaitForPayload("after the checks", seconds(5))) << Log().Dump();
}

// A broker whose ACL allows the app its own topics alone still answers the check's
// unsubscribe (MQTT 3.1.1 has no refusal for it), so the check works behind such an ACL.
TEST_F(NetworkCheck, ABrokerWithAnAclAnswersTheCheck) {
    TempDir dir("qv-acl");
    const std::string strAcl = dir.Path() + "/acl";
    {
        std::ofstream acl(strAcl);
        acl << "user " << kTestAppKey << "\ntopic readwrite /" << kTestAppKey << "/#\n";
    }
    broker = std::make_unique<MosquittoBroker>(Persistence::None, kTestAppKey, kTestAppSecret, 2,
                                               "acl_file " + strAcl + "\nlog_type all\n");
    SetRegistration(broker->PlainUri());
    Connect();
    // The ACL is in force: the broker refuses a publish outside the app's topics.
    ASSERT_EQ(Quorvane_publish("elsewhere/x", 1, "x", 0), QUORVANE_OK);
    ASSERT_TRUE(WaitUntil([&] { return broker->Output().find("Denied PUBLISH") != std::string::npos; }, seconds(5)))
        << broker->Output();
    NetworkChanged(NetworkEvent::AddressChanged);
    EXPECT_TRUE(WaitForCheckLine("the broker answered in ", seconds(3))) << Log().Dump() << broker->Output();
    EXPECT_EQ(app.ConnectionLostCount(), 0);
    EXPECT_TRUE(Connected());
}

// A broker that stopped answering: the connection counts as lost within the check's 5 s
// (the MQTT library's shortened time-out), the application hears of it once, and the
// library reconnects once the broker is back; a QoS 1 push sent meanwhile arrives.
TEST_F(NetworkCheck, ADeadConnectionCountsAsLostWithinTheCheck) {
    Connect();
    broker->Pause();
    NetworkChanged(NetworkEvent::LinkChanged);
    ASSERT_TRUE(WaitForCheckLine("a network link went down or up: checking", seconds(2))) << Log().Dump();
    const auto tCheck = Clock::now();
    ASSERT_TRUE(app.WaitForConnectionLost(1, seconds(8))) << Log().Dump();
    const long nMs = MsSince(tCheck);
    EXPECT_GE(nMs, 4500) << "lost before the check's time-out: something else closed it";
    EXPECT_LE(nMs, 6500) << "the check's 5 s are not kept";
    EXPECT_TRUE(WaitForCheckLine("no answer from the broker within 5 s", seconds(2))) << Log().Dump();
    EXPECT_FALSE(Connected());
    broker->Resume();
    PeerClient peer(broker->PlainUri(), "qv-peer", kTestAppKey, kTestAppSecret);
    ASSERT_EQ(peer.Publish(kPublicTopic, "sent while lost", 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return Connected(); }, seconds(10))) << Log().Dump();
    EXPECT_TRUE(app.messages.WaitForPayload("sent while lost", seconds(10))) << Log().Dump();
    EXPECT_EQ(app.ConnectionLostCount(), 1);
}

// Changes in a burst (an address and a route going together) make one check.
TEST_F(NetworkCheck, ABurstOfChangesMakesOneCheck) {
    Connect();
    for (int i = 0; i < 5; ++i) {
        NetworkChanged(i % 2 == 0 ? NetworkEvent::AddressChanged : NetworkEvent::RouteChanged);
    }
    ASSERT_TRUE(WaitForCheckLine("the broker answered in ", seconds(3))) << Log().Dump();
    // A check due later than the first would have begun within its settle time.
    std::this_thread::sleep_for(milliseconds(800));
    EXPECT_EQ(CountSince(nMark, kCheck, "an address of the machine changed: checking"), 1u) << Log().Dump();
    EXPECT_EQ(CountSince(nMark, kCheck, "the default route changed: checking"), 0u) << Log().Dump();
}

// A change while a check waits for its answer makes one more check after it: the answer may
// have left the broker just before the change.
TEST_F(NetworkCheck, AChangeDuringACheckMakesOneMore) {
    Connect();
    broker->Pause();
    NetworkChanged(NetworkEvent::AddressChanged);
    ASSERT_TRUE(WaitForCheckLine("an address of the machine changed: checking", seconds(2))) << Log().Dump();
    broker->Resume();  // the first check is answered, late
    NetworkChanged(NetworkEvent::RouteChanged);
    NetworkChanged(NetworkEvent::LinkChanged);
    ASSERT_TRUE(WaitForCheckLine("the default route changed: checking", seconds(3))) << Log().Dump();
    ASSERT_TRUE(WaitUntil([&] { return CountSince(nMark, kCheck, "the broker answered in ") == 2; }, seconds(3)))
        << Log().Dump();
    EXPECT_EQ(CountSince(nMark, kCheck, "a network link went down or up"), 0u) << Log().Dump();
    EXPECT_EQ(app.ConnectionLostCount(), 0);
}

// A change while a message is being written waits for the send: behind a large message the
// answer could come later than the check waits. A broker that stopped reading is then
// found by the stall watch, and the check is not made.
TEST_F(NetworkCheck, AChangeDuringAStuckSendLeavesItToTheStallWatch) {
    FakeBroker fake;
    SetRegistration(fake.Uri());
    ClientCallbacks callbacks = app.Record();
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << Log().Dump();
    fake.StopReading(true);
    const std::string strPayload(16 << 20, 'p');
    ASSERT_EQ(Quorvane_publish("/big", static_cast<int32_t>(strPayload.size()), strPayload.data(), 0), QUORVANE_OK);
    // The sender is inside the write (it cannot finish: the broker reads nothing).
    ASSERT_TRUE(WaitUntil(
        [] {
            CMQTTClientManager& manager = CMQTTClientManager::Instance();
            std::lock_guard<std::mutex> lock(manager.mtx);
            for (const auto& entry : manager.mapClients) {
                if (entry.second->bSenderInPublish) return true;
            }
            return false;
        },
        seconds(5)));
    NetworkChanged(NetworkEvent::AddressChanged);
    ASSERT_TRUE(app.WaitForConnectionLost(1, seconds(20))) << Log().Dump();
    EXPECT_TRUE(Log().AnyLineContains("the broker took no bytes for 10 s")) << Log().Dump();
    EXPECT_EQ(CountSince(nMark, kCheck, "an address of the machine changed: checking"), 0u) << Log().Dump();
}

// The stopping calls during a check that waits for a silent broker: each returns within 1 s,
// and the application hears of no loss it did not cause.
struct StopCase {
    const char* szName;
    std::function<int32_t()> fnStop;
    // Quorvane_finish ends reconnection but leaves the connection open: the check goes on
    // and finds it dead, as it is.
    int nLossesAfter = 0;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.szName; }
class StopDuringCheck : public NetworkCheck, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopDuringCheck, ReturnsWithinOneSecond) {
    Connect();
    broker->Pause();
    NetworkChanged(NetworkEvent::Resumed);
    ASSERT_TRUE(WaitForCheckLine("the machine woke from sleep: checking", seconds(2))) << Log().Dump();
    std::this_thread::sleep_for(milliseconds(500));  // well into the check's wait
    const auto tStop = Clock::now();
    EXPECT_EQ(GetParam().fnStop(), QUORVANE_OK);
    EXPECT_LT(MsSince(tStop), 1000);
    std::this_thread::sleep_for(seconds(6));  // past the check's time-out
    EXPECT_EQ(app.ConnectionLostCount(), GetParam().nLossesAfter) << Log().Dump();
    EXPECT_EQ(CountSince(nMark, "ReconnectChannel", "reconnect attempt"), 0u) << Log().Dump();
}

INSTANTIATE_TEST_SUITE_P(Calls, StopDuringCheck,
                         ::testing::Values(StopCase{"disconnect", [] { return Quorvane_disconnect(); }},
                                           StopCase{"disconnect_ex", [] { return Quorvane_disconnect_ex(); }},
                                           StopCase{"destroy", [] { return Quorvane_destroy(); }},
                                           StopCase{"finish", [] { return Quorvane_finish(); }, 1}),
                         [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.szName); });

// A reconnection that waits out a long back-off makes its attempt as soon as the network
// changes, once per attempt.
TEST_F(NetworkCheck, AWaitingReconnectionIsBroughtForward) {
    Connect(30000, 60000);
    broker->Kill();
    ASSERT_TRUE(app.WaitForConnectionLost(1, seconds(10))) << Log().Dump();
    ASSERT_TRUE(WaitUntil([&] { return CountSince(nMark, "ReconnectChannel", "reconnect attempt 1 in") > 0; },
                          seconds(5)))
        << Log().Dump();
    broker->Start();
    const auto tChange = Clock::now();
    NetworkChanged(NetworkEvent::AddressChanged);
    NetworkChanged(NetworkEvent::LinkChanged);
    ASSERT_TRUE(WaitUntil([&] { return Connected(); }, seconds(5))) << Log().Dump();
    EXPECT_LT(MsSince(tChange), 5000);
    EXPECT_EQ(CountSince(nMark, "ReconnectChannel", "an address of the machine changed: reconnect attempt 1 now"), 1u)
        << Log().Dump();
    EXPECT_EQ(CountSince(nMark, "ReconnectChannel", "a network link went down or up: reconnect attempt"), 0u)
        << Log().Dump();
}

// A jump of the suspended time reaches the channel through the watcher: the resume starts a
// check within the watcher's period.
TEST_F(NetworkCheck, AResumeSeenByTheWatcherStartsACheck) {
    setenv("QUORVANE_NETWORK_WATCH", "1", 1);
    Connect();
    // The watcher noticed the clock it was given, and a jump smaller than a resume changes
    // nothing.
    ASSERT_TRUE(WaitUntil([] { return g_nClockReads.load() > 0; }, milliseconds(kResumeCheckPeriodMs + 2000)));
    g_nSuspendedMs += kResumeJumpMs / 2;
    std::this_thread::sleep_for(milliseconds(kResumeCheckPeriodMs + 500));
    EXPECT_EQ(CountSince(nMark, kCheck, "the machine woke from sleep"), 0u) << Log().Dump();
    g_nSuspendedMs += kResumeJumpMs + 1000;
    EXPECT_TRUE(WaitForCheckLine("the machine woke from sleep: checking", milliseconds(kResumeCheckPeriodMs + 2000)))
        << Log().Dump();
    EXPECT_TRUE(WaitForCheckLine("the broker answered in ", seconds(2))) << Log().Dump();
}

// QUORVANE_NETWORK_WATCH=0 (read once: this test runs in a process of its own): no watcher,
// so no check and no line, whatever the clock does.
TEST_F(NetworkCheck, TheSettingTurnsTheWatchOff) {
    setenv("QUORVANE_NETWORK_WATCH", "0", 1);  // as the fixture sets it, said here
    Connect();
    g_nSuspendedMs += 10 * kResumeJumpMs;
    std::this_thread::sleep_for(milliseconds(kResumeCheckPeriodMs + 1500));
    EXPECT_EQ(g_nClockReads.load(), 0) << "the watcher ran";
    EXPECT_EQ(Checks(), 0u) << Log().Dump();
    EXPECT_TRUE(Connected());
}
