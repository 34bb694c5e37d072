// The channel's bounds against a broker that stops reading: a publish of any size and QoS
// returns within the publish bound from an application thread and at once from the message
// callback, the connection counts as lost once the broker took no bytes for 10 s, and the
// stopping calls return within 1 s while a send is stuck, while a connect or a subscribe gets
// no answer, and while the library's own reconnection waits or connects.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ChannelTest.h"
#include "FakeBroker.h"
#include "LogCapture.h"
#include "MqttPeer.h"
#include "TestProcess.h"
#include "quorvane.h"

using namespace quorvane_test;
using Clock = std::chrono::steady_clock;

namespace {

struct StallCase {
    const char* szName;
    size_t nSize;
    int nQos;
    // A QoS 1 window wide enough that its messages overfill the sockets' buffers (the
    // default, 4096 of 1 KiB, fits in loopback's; then only the keep-alive notices).
    const char* szQos1Window = nullptr;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << c.szName; }

class StalledBroker : public ChannelTest, public ::testing::WithParamInterface<StallCase> {};

}  // namespace

// Publishes into a broker that stopped reading until its connection counts as lost: no call
// takes longer than the bound, and the loss is reported to the application.
TEST_P(StalledBroker, PublishReturnsInTimeAndTheLossIsReported) {
    const StallCase& c = GetParam();
    if (c.szQos1Window != nullptr) setenv("QUORVANE_MAX_INFLIGHT_QOS1", c.szQos1Window, 1);
    FakeBroker fake;
    Connect(fake.Uri());
    fake.StopReading(true);
    const std::string strPayload(c.nSize, 'p');
    const auto tStart = Clock::now();
    long nLongestMs = 0;
    int nCalls = 0;
    // Until the loss; the socket's buffers fill within a few MiB.
    while (app.ConnectionLostCount() == 0 && Clock::now() - tStart < std::chrono::seconds(40)) {
        const auto tCall = Clock::now();
        const int32_t rc = Quorvane_publish("/stall", static_cast<int32_t>(strPayload.size()), strPayload.data(), c.nQos);
        const long nMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tCall).count());
        nLongestMs = std::max(nLongestMs, nMs);
        ++nCalls;
        if (rc != QUORVANE_OK) {
            // A full window, or the loss itself.
            EXPECT_TRUE(rc == QUORVANE_E_PUBLISH_WINDOW_FULL || rc == QUORVANE_E_MQTT_BASE + 3) << rc;
        }
    }
    EXPECT_LE(nLongestMs, 11000) << nCalls << " calls";
    ASSERT_TRUE(app.WaitForConnectionLost(1, std::chrono::seconds(5))) << Log().Dump();
    // 10 s without a byte taken, after the buffers filled: well within the keep-alive's 60 s.
    EXPECT_LT(Clock::now() - tStart, std::chrono::seconds(30));
    EXPECT_TRUE(Log().Has("ERROR", "CMQTTClientWrapper::publish",
                          "the broker took no bytes for 10 s while a message waited to be sent: the connection counts "
                          "as lost"))
        << Log().Dump();
    // Stopping calls return at once after the loss.
    const auto tStop = Clock::now();
    EXPECT_EQ(Quorvane_destroy(), QUORVANE_OK);
    EXPECT_LT(Clock::now() - tStop, std::chrono::seconds(1));
}

INSTANTIATE_TEST_SUITE_P(Sizes, StalledBroker,
                         ::testing::Values(StallCase{"qos0_1KiB", 1024, 0}, StallCase{"qos1_1KiB", 1024, 1, "65535"},
                                           StallCase{"qos2_1MiB", 1 << 20, 2}, StallCase{"qos0_16MiB", 16 << 20, 0},
                                           StallCase{"qos1_16MiB", 16 << 20, 1}),
                         [](const ::testing::TestParamInfo<StallCase>& param) { return std::string(param.param.szName); });

namespace {

// Publishes one large message from the message callback and measures the call.
struct CallbackPublisher {
    std::string strPayload;
    std::atomic<long> nCallMs{-1};
    std::atomic<int32_t> nResult{-1};
    static void OnMessage(void* pContext, char*, void*, int32_t, int32_t) {
        auto* pSelf = static_cast<CallbackPublisher*>(pContext);
        const auto tCall = Clock::now();
        pSelf->nResult = Quorvane_publish("/from/callback", static_cast<int32_t>(pSelf->strPayload.size()),
                                          pSelf->strPayload.data(), 0);
        pSelf->nCallMs = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - tCall).count());
    }
};

}  // namespace

// 16 MiB published from the message callback: the call returns at once, and the whole
// message reaches a subscriber once the callback has returned.
TEST(ChannelCallbackPublish, SixteenMebibytesFromTheCallbackReturnAtOnceAndArriveWhole) {
    LogCapture::Instance().Mark();
    AllowPlaintextBroker();
    MosquittoBroker broker;
    PeerClient subscriber(broker.PlainUri(), "qv-big-sub", kTestAppKey, kTestAppSecret);
    ASSERT_EQ(subscriber.Subscribe("/from/callback", 0), MQTTCLIENT_SUCCESS);
    CallbackPublisher publisher;
    publisher.strPayload.assign(16u << 20, 'b');
    publisher.strPayload.front() = 'F';
    publisher.strPayload.back() = 'L';
    SetRegistration(broker.PlainUri());
    ClientCallbacks callbacks{&publisher, nullptr, &CallbackPublisher::OnMessage};
    ChannelGuard guard;
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribe("/trigger", 0), QUORVANE_OK);
    ASSERT_TRUE(broker.PublishFromOutside("/trigger", "go", 0));
    ASSERT_TRUE(subscriber.Received().WaitForCount(1, std::chrono::seconds(30)));
    EXPECT_EQ(publisher.nResult.load(), QUORVANE_OK);
    EXPECT_GE(publisher.nCallMs.load(), 0);
    EXPECT_LT(publisher.nCallMs.load(), 1000);
    const std::vector<ReceivedMessage> messages = subscriber.Received().Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].strPayload.size(), publisher.strPayload.size());
    EXPECT_TRUE(messages[0].strPayload == publisher.strPayload);
}

namespace {

// A call that stops the channel, and what a call it ends returns: 20003 once disconnected,
// 10004 once destroyed (either for a disconnect followed at once by a destroy).
struct StopCase {
    const char* szName;
    std::function<int32_t()> fnStop;
    std::vector<int32_t> vecEndedCodes;
};
void PrintTo(const StopCase& c, std::ostream* os) { *os << c.szName; }

class StopDuringStalledSend : public ChannelTest, public ::testing::WithParamInterface<StopCase> {};
class StopDuringSilentConnect : public ChannelTest, public ::testing::WithParamInterface<StopCase> {};
class StopDuringUnansweredSubscribe : public ChannelTest, public ::testing::WithParamInterface<StopCase> {};
class StopDuringReconnectionWait : public ChannelTest, public ::testing::WithParamInterface<StopCase> {};
class StopDuringReconnectionAttempt : public ChannelTest, public ::testing::WithParamInterface<StopCase> {};

constexpr int32_t kDisconnected = QUORVANE_E_MQTT_BASE + 3;

const std::vector<StopCase> kStopCalls = {
    StopCase{"disconnect", [] { return Quorvane_disconnect(); }, {kDisconnected}},
    StopCase{"disconnect_ex", [] { return Quorvane_disconnect_ex(); }, {kDisconnected, QUORVANE_E_NO_CLIENT}},
    StopCase{"destroy", [] { return Quorvane_destroy(); }, {QUORVANE_E_NO_CLIENT}},
    // The finish ends no call of the application's; the destroy after it does.
    StopCase{"finish",
             [] {
                 Quorvane_init();
                 Quorvane_finish();
                 return Quorvane_destroy();
             },
             {QUORVANE_E_NO_CLIENT}}};
const auto kStops = ::testing::ValuesIn(kStopCalls);
// Where the library's own reconnection runs, the last finish alone and turning it off are
// stops as well.
std::vector<StopCase> WithReconnectionOff() {
    std::vector<StopCase> vecStops = kStopCalls;
    vecStops.push_back(StopCase{"finish_alone",
                                [] {
                                    Quorvane_init();
                                    return Quorvane_finish();
                                },
                                {}});
    vecStops.push_back(StopCase{"setReconnect_off", [] { return Quorvane_setReconnect(0, 0); }, {}});
    return vecStops;
}
const auto kReconnectionStops = ::testing::ValuesIn(WithReconnectionOff());

}  // namespace

// A send the broker stopped taking: the stop returns within 1 s, and the client can be
// made again at once.
TEST_P(StopDuringStalledSend, ReturnsWithinOneSecond) {
    FakeBroker fake;
    Connect(fake.Uri());
    fake.StopReading(true);
    const std::string strPayload(16u << 20, 's');
    ASSERT_EQ(Quorvane_publish("/stall", static_cast<int32_t>(strPayload.size()), strPayload.data(), 1), QUORVANE_OK);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the send is under way
    const auto tStop = Clock::now();
    GetParam().fnStop();
    EXPECT_LT(MsSince(tStop), 1000) << Log().Dump();
}

// A connect to a broker that accepts TCP and never answers: the stop returns within 1 s, and
// so does the connect waiting on another thread.
TEST_P(StopDuringSilentConnect, ReturnsWithinOneSecondAndSoDoesTheConnect) {
    FakeBroker silent(false);
    SetRegistration(silent.Uri());
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    std::atomic<int32_t> nConnect{-1};
    std::atomic<long> nReturnedAtMs{-1};
    const auto tStart = Clock::now();
    std::thread connecting([&] {
        nConnect = Quorvane_connect();
        nReturnedAtMs = MsSince(tStart);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const auto tStop = Clock::now();
    GetParam().fnStop();
    EXPECT_LT(MsSince(tStop), 1000);
    connecting.join();
    EXPECT_LT(nReturnedAtMs.load(), MsSince(tStop) + 1000 + 1000);
    EXPECT_LT(nReturnedAtMs.load(), 3000);
    const std::vector<int32_t>& vecCodes = GetParam().vecEndedCodes;
    EXPECT_NE(std::find(vecCodes.begin(), vecCodes.end(), nConnect.load()), vecCodes.end()) << nConnect.load();
}

// A subscribe waits for an answer that never comes: the stop returns within 1 s, and so does
// the subscribe, with the stop's code.
TEST_P(StopDuringUnansweredSubscribe, ReturnsWithinOneSecondAndSoDoesTheSubscribe) {
    FakeBroker fake;
    Connect(fake.Uri());
    fake.AnswerSubscriptions(false);
    std::atomic<int32_t> nSubscribe{-1};
    std::atomic<long> nReturnedAtMs{-1};
    const auto tStart = Clock::now();
    std::thread subscribing([&] {
        nSubscribe = Quorvane_subscribe("/unanswered", 1);
        nReturnedAtMs = MsSince(tStart);
    });
    EXPECT_TRUE(WaitUntil([&] { return fake.SubscribesReceived() == 1; }, std::chrono::seconds(5)));
    const long nStopAtMs = MsSince(tStart);
    const int32_t rc = GetParam().fnStop();
    const long nStopMs = MsSince(tStart) - nStopAtMs;
    subscribing.join();
    EXPECT_EQ(rc, QUORVANE_OK);
    EXPECT_LT(nStopMs, 1000) << Log().Dump();
    EXPECT_LT(nReturnedAtMs.load(), nStopAtMs + nStopMs + 1000);
    const std::vector<int32_t>& vecCodes = GetParam().vecEndedCodes;
    EXPECT_NE(std::find(vecCodes.begin(), vecCodes.end(), nSubscribe.load()), vecCodes.end()) << nSubscribe.load();
}

// The broker went away and the library's reconnection waits its back-off (1 to 2 s): the
// stop returns within 1 s, and no attempt follows once the wait would have ended.
TEST_P(StopDuringReconnectionWait, ReturnsWithinOneSecondAndNoAttemptFollows) {
    auto fake = std::make_unique<FakeBroker>();
    Connect(fake->Uri());
    ASSERT_EQ(Quorvane_setReconnect(2000, 2000), QUORVANE_OK);
    fake.reset();
    ASSERT_TRUE(WaitForLogText("reconnect attempt 1 in", std::chrono::seconds(5))) << Log().Dump();
    const auto tStop = Clock::now();
    EXPECT_EQ(GetParam().fnStop(), QUORVANE_OK);
    EXPECT_LT(MsSince(tStop), 1000);
    EXPECT_TRUE(WaitForLogText("reconnection stopped before attempt 1: ", std::chrono::seconds(1))) << Log().Dump();
    const size_t nStopped = Log().Mark();
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    for (const LogLine& line : Log().LinesSince(nStopped)) {
        EXPECT_NE(line.strFunction, "CMQTTClientWrapper::connect") << line.strRaw;
    }
    Quorvane_setReconnect(0, 0);
}

// The broker dropped the client and takes the reconnection's CONNECT without answering: the
// stop returns within 1 s while the attempt waits in the MQTT library's connect. When the
// broker answers after all, that attempt's connection is closed again at once.
TEST_P(StopDuringReconnectionAttempt, ReturnsWithinOneSecondAndTheAttemptIsClosedAgain) {
    FakeBroker fake;
    Connect(fake.Uri());
    ASSERT_EQ(Quorvane_setReconnect(50, 100), QUORVANE_OK);
    fake.AnswerConnects(false);
    fake.DropClient();
    ASSERT_TRUE(WaitUntil([&] { return fake.ConnectsReceived() == 2; }, std::chrono::seconds(5))) << Log().Dump();
    const auto tStop = Clock::now();
    EXPECT_EQ(GetParam().fnStop(), QUORVANE_OK);
    EXPECT_LT(MsSince(tStop), 1000);
    fake.AnswerConnects(true);  // the broker counts as connected from here until the client closes
    const auto fnClosed = [&] {
        unsigned char bDisconnected = 0;
        const bool bChannelDown = Quorvane_isConnected(&bDisconnected) != QUORVANE_OK || bDisconnected == 1;
        return bChannelDown && !fake.ClientConnected();
    };
    EXPECT_TRUE(WaitUntil(fnClosed, std::chrono::seconds(2))) << Log().Dump();
    // And no attempt follows (the back-off is at most 0.1 s).
    const int nConnects = fake.ConnectsReceived();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(fake.ConnectsReceived(), nConnects) << Log().Dump();
    Quorvane_setReconnect(0, 0);
}

INSTANTIATE_TEST_SUITE_P(Calls, StopDuringUnansweredSubscribe, kStops,
                         [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.szName); });
INSTANTIATE_TEST_SUITE_P(Calls, StopDuringReconnectionWait, kReconnectionStops,
                         [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.szName); });
INSTANTIATE_TEST_SUITE_P(Calls, StopDuringReconnectionAttempt, kReconnectionStops,
                         [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.szName); });
INSTANTIATE_TEST_SUITE_P(Calls, StopDuringStalledSend, kStops,
                         [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.szName); });
INSTANTIATE_TEST_SUITE_P(Calls, StopDuringSilentConnect, kStops,
                         [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.szName); });

// Twenty replacements of a connected client: the replaced ones report no loss, the library
// starts no reconnection, and the broker sees no session taken over.
TEST(ChannelReplacement, ConnectExOnAConnectedClientSilencesTheOldOneFirst) {
    LogCapture& log = LogCapture::Instance();
    const size_t nMark = log.Mark();
    AllowPlaintextBroker();
    MosquittoBroker broker;
    SetRegistration(broker.PlainUri());
    ASSERT_EQ(Quorvane_setReconnect(50, 100), QUORVANE_OK);
    AppCallbacks contexts[20];
    ChannelGuard guard;
    for (AppCallbacks& context : contexts) {
        ClientCallbacks callbacks = context.Record();
        ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK);
        ASSERT_EQ(Quorvane_subscribe("/replaced", 1), QUORVANE_OK);
    }
    ASSERT_TRUE(broker.PublishFromOutside("/replaced", "to the last", 1));
    EXPECT_TRUE(contexts[19].messages.WaitForPayload("to the last"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (const AppCallbacks& context : contexts) EXPECT_EQ(context.ConnectionLostCount(), 0);
    for (int i = 0; i < 19; ++i) EXPECT_EQ(contexts[i].messages.Count(), 0u) << i;
    EXPECT_EQ(contexts[19].messages.Count(), 1u);
    size_t nAttempts = 0;
    for (const LogLine& line : log.LinesSince(nMark)) nAttempts += line.strFunction == "ReconnectChannel" ? 1 : 0;
    EXPECT_EQ(nAttempts, 0u);
    EXPECT_EQ(broker.Output().find("already connected"), std::string::npos) << broker.Output();
    Quorvane_setReconnect(0, 0);
}

namespace {

// A message callback that holds its first message on its topic until told to go on (the
// broker's session also brings the earlier rounds' messages, which pass).
struct HeldDelivery {
    std::string strTopic;
    std::mutex mtx;
    std::condition_variable cv;
    bool bEntered = false;
    bool bRelease = false;
    std::atomic<int> nCalls{0};
    static void OnMessage(void* pContext, char* szTopic, void*, int32_t, int32_t) {
        auto* pSelf = static_cast<HeldDelivery*>(pContext);
        ++pSelf->nCalls;
        if (pSelf->strTopic != szTopic) return;
        std::unique_lock<std::mutex> lock(pSelf->mtx);
        pSelf->bEntered = true;
        pSelf->cv.notify_all();
        pSelf->cv.wait_for(lock, std::chrono::seconds(5), [&] { return pSelf->bRelease; });
    }
};

}  // namespace

// Destroying the client while the MQTT library's thread is inside a delivery, with more
// messages queued behind it, and again at once with a new client: the destroy waits for the
// callback, nothing reaches it afterwards, and the library's thread finishes the rest of
// the old client's messages without touching what was freed (run under ASan and TSan).
TEST(ChannelEnds, DestroyDuringADeliveryWaitsForItAndLeavesNothingCalling) {
    LogCapture::Instance().Mark();
    AllowPlaintextBroker();
    MosquittoBroker broker;
    SetRegistration(broker.PlainUri());
    // A client of the application's own: the MQTT library's receiving thread runs on across
    // the library's disconnects.
    PeerClient peer(broker.PlainUri(), "qv-ends-peer", kTestAppKey, kTestAppSecret);
    ASSERT_EQ(peer.Subscribe("/peer", 0), MQTTCLIENT_SUCCESS);
    for (int nRound = 0; nRound < 5; ++nRound) {
        SCOPED_TRACE("round " + std::to_string(nRound));
        HeldDelivery held;
        held.strTopic = "/ends/" + std::to_string(nRound);
        ClientCallbacks callbacks{&held, nullptr, &HeldDelivery::OnMessage};
        ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK);
        ASSERT_EQ(Quorvane_subscribe(held.strTopic.c_str(), 1), QUORVANE_OK);
        // From another process: the application's own client here shares the MQTT library's
        // receiving thread, which the held callback keeps busy.
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(broker.PublishFromOutside(held.strTopic, "m" + std::to_string(i), 1));
        {
            std::unique_lock<std::mutex> lock(held.mtx);
            ASSERT_TRUE(held.cv.wait_for(lock, std::chrono::seconds(10), [&] { return held.bEntered; }));
        }
        std::atomic<bool> bDestroyed{false};
        std::thread destroying([&] {
            Quorvane_destroy();
            bDestroyed = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_FALSE(bDestroyed.load()) << "destroy returned while its callback still ran";
        {
            std::lock_guard<std::mutex> lock(held.mtx);
            held.bRelease = true;
        }
        held.cv.notify_all();
        destroying.join();
        EXPECT_TRUE(bDestroyed.load());
        const int nCallsAtDestroy = held.nCalls.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(held.nCalls.load(), nCallsAtDestroy) << "a callback ran after destroy returned";
    }
}
