// The channel's bounds at their upper limits: a subscribe or unsubscribe the broker never
// answers, a connect whose re-subscriptions get no answer, a disconnect against a broker that
// answers nothing or leaves the window full, a publish from the message callback into a full
// window, and a client destroyed while its first message is on its way to the callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "ChannelTest.h"
#include "FakeBroker.h"
#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "TestProcess.h"
#include "quorvane.h"

using namespace quorvane_test;
using Clock = std::chrono::steady_clock;

namespace {

// The MQTT library waits 10 s for a SUBACK or UNSUBACK. Beyond that a call takes the close
// of the connection the library makes before it returns (at once on loopback) and the hand-off
// from the client's worker: 2 s covers both, also under the sanitizers.
constexpr long kAnswerWaitMs = 10000;
constexpr long kAnswerMarginMs = 2000;

bool Disconnected() {
    unsigned char bDisconnected = 0;
    return Quorvane_isConnected(&bDisconnected) != QUORVANE_OK || bDisconnected == 1;
}

struct NoAnswerCase {
    const char* szName;
    std::function<int32_t()> fnCall;  // on a client subscribed to "/quiet", answered no more
    const char* szFunction;           // the ERROR line that tells why it failed
    const char* szMessage;
};
void PrintTo(const NoAnswerCase& c, std::ostream* os) { *os << c.szName; }

class BrokerThatNeverAnswers : public ChannelTest, public ::testing::WithParamInterface<NoAnswerCase> {};

}  // namespace

// A broker that takes SUBSCRIBE or UNSUBSCRIBE and never answers: the call returns 20001
// within its 10 s, an ERROR line says why, and the connection the MQTT library closed is
// reported to the application as a loss.
TEST_P(BrokerThatNeverAnswers, ReturnsWithinTenSecondsWithTheReason) {
    const NoAnswerCase& c = GetParam();
    FakeBroker fake;
    Connect(fake.Uri());
    ASSERT_EQ(Quorvane_subscribe("/quiet", 1), QUORVANE_OK);
    fake.AnswerSubscriptions(false);
    const int nSentBefore = fake.SubscribesReceived() + fake.UnsubscribesReceived();
    const auto tCall = Clock::now();
    const int32_t rc = c.fnCall();
    const long nMs = MsSince(tCall);
    EXPECT_EQ(rc, QUORVANE_E_MQTT_BASE + 1) << Log().Dump();
    EXPECT_EQ(fake.SubscribesReceived() + fake.UnsubscribesReceived(), nSentBefore + 1);
    EXPECT_GE(nMs, kAnswerWaitMs - 500) << "returned before the answer was due";
    EXPECT_LT(nMs, kAnswerWaitMs + kAnswerMarginMs);
    EXPECT_TRUE(Log().Has("ERROR", c.szFunction, c.szMessage)) << Log().Dump();
    EXPECT_TRUE(app.WaitForConnectionLost(1, std::chrono::seconds(5)));
    EXPECT_TRUE(WaitUntil(Disconnected, std::chrono::seconds(2)));
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BrokerThatNeverAnswers,
    ::testing::Values(
        NoAnswerCase{"subscribe", [] { return Quorvane_subscribe("/quiet/more", 2); }, "CMQTTClientWrapper::subscribe",
                     "no answer to the subscription to /quiet/more within 10 s: the MQTT library closed the connection"},
        // The channel writes no line of its own for an unanswered unsubscribe: the failure's.
        NoAnswerCase{"unsubscribe", [] { return Quorvane_unsubscribe("/quiet"); }, "Quorvane_unsubscribe",
                     "unsubscribe failed, rc = -1."}),
    [](const ::testing::TestParamInfo<NoAnswerCase>& param) { return std::string(param.param.szName); });

namespace {

// The fake broker keeps no session, so every connect after the first subscribes again.
class LostSession : public ChannelTest {
protected:
    void SubscribeTwoTopics(FakeBroker& fake) {
        Connect(fake.Uri());
        ASSERT_EQ(Quorvane_subscribe("/re/a", 1), QUORVANE_OK);
        ASSERT_EQ(Quorvane_subscribe("/re/b", 2), QUORVANE_OK);
        ASSERT_EQ(fake.SubscribesReceived(), 2);
    }
    size_t AgainLines(const std::string& strTopic, int nQos) {
        return Log().Count("INFO", "Quorvane_connect",
                           "broker holds no session: subscribing " + strTopic + " again with QoS " + std::to_string(nQos));
    }
};

}  // namespace

// The application connects again to a broker that lost the session: both topics are
// subscribed again before the call returns, within a moment when the broker answers.
TEST_F(LostSession, ConnectSubscribesAgainAndReturnsOnceAnswered) {
    FakeBroker fake;
    SubscribeTwoTopics(fake);
    ASSERT_EQ(Quorvane_disconnect(), QUORVANE_OK);
    const auto tCall = Clock::now();
    EXPECT_EQ(Quorvane_connect(), QUORVANE_OK) << Log().Dump();
    EXPECT_LT(MsSince(tCall), 2000);
    EXPECT_EQ(fake.SubscribesReceived(), 4);
    EXPECT_EQ(AgainLines("/re/a", 1), 1u);
    EXPECT_EQ(AgainLines("/re/b", 2), 1u);
}

// The same broker no longer answers SUBSCRIBE: the connect returns the first failed
// re-subscription's 20001 within its bound. The broker answers CONNECT at once, so the bound
// is the re-subscriptions' 10 s per topic; the MQTT library closes the connection after the
// first, and the loss reaches the application.
TEST_F(LostSession, ConnectWhoseResubscriptionsGetNoAnswerReturnsWithinItsBound) {
    FakeBroker fake;
    SubscribeTwoTopics(fake);
    ASSERT_EQ(Quorvane_disconnect(), QUORVANE_OK);
    fake.AnswerSubscriptions(false);
    const auto tCall = Clock::now();
    const int32_t rc = Quorvane_connect();
    const long nMs = MsSince(tCall);
    EXPECT_EQ(rc, QUORVANE_E_MQTT_BASE + 1) << Log().Dump();
    EXPECT_LT(nMs, 2 * kAnswerWaitMs + kAnswerMarginMs);
    EXPECT_EQ(AgainLines("/re/a", 1), 1u);
    EXPECT_TRUE(Log().Has("ERROR", "CMQTTClientWrapper::subscribe",
                          "no answer to the subscription to /re/a within 10 s: the MQTT library closed the connection"))
        << Log().Dump();
    EXPECT_TRUE(app.WaitForConnectionLost(1, std::chrono::seconds(5)));
    EXPECT_TRUE(WaitUntil(Disconnected, std::chrono::seconds(2)));
}

// With reconnection on, the broker drops the client and then answers no SUBSCRIBE: each
// attempt's re-subscription ends within 10 s, its loss is reported and the reconnection goes
// on; a disconnect while an attempt waits for the re-subscription's answer returns within 1 s
// and ends the reconnection.
TEST_F(LostSession, ReconnectionWhoseResubscriptionGetsNoAnswerGoesOnAndStopsInTime) {
    FakeBroker fake;
    Connect(fake.Uri());
    ASSERT_EQ(Quorvane_subscribe("/re/a", 1), QUORVANE_OK);
    ASSERT_EQ(Quorvane_setReconnect(100, 200), QUORVANE_OK);
    fake.AnswerSubscriptions(false);
    fake.DropClient();
    ASSERT_TRUE(WaitUntil([&] { return AgainLines("/re/a", 1) == 1; }, std::chrono::seconds(5))) << Log().Dump();
    const auto tResubscribe = Clock::now();
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Log().Has("ERROR", "CMQTTClientWrapper::subscribe",
                             "no answer to the subscription to /re/a within 10 s: the MQTT library closed the "
                             "connection");
        },
        std::chrono::milliseconds(kAnswerWaitMs + 5000)))
        << Log().Dump();
    EXPECT_LT(MsSince(tResubscribe), kAnswerWaitMs + kAnswerMarginMs);
    // The drop, then the connection the MQTT library closed; then the next attempt.
    EXPECT_TRUE(app.WaitForConnectionLost(2, std::chrono::seconds(5)));
    ASSERT_TRUE(WaitUntil([&] { return AgainLines("/re/a", 1) == 2; }, std::chrono::seconds(5))) << Log().Dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its SUBSCRIBE is out
    const auto tStop = Clock::now();
    EXPECT_EQ(Quorvane_disconnect(), QUORVANE_OK);
    EXPECT_LT(MsSince(tStop), 1000);
    EXPECT_TRUE(Disconnected());
    // Nothing reconnects afterwards, also once the unanswered subscription has ended.
    const int nConnects = fake.ConnectsReceived();
    std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerWaitMs + 1000));
    EXPECT_EQ(fake.ConnectsReceived(), nConnects) << Log().Dump();
    EXPECT_TRUE(Disconnected());
    Quorvane_setReconnect(0, 0);
}

namespace {

// A broker that answers nothing while the client has exchanges open.
struct SilentCase {
    const char* szName;
    bool bPausedMosquitto;  // else: the fake broker, with the QoS 2 window full
};
void PrintTo(const SilentCase& c, std::ostream* os) { *os << c.szName; }

class DisconnectFromSilentBroker : public ChannelTest, public ::testing::WithParamInterface<SilentCase> {};

}  // namespace

// Quorvane_disconnect lets the exchanges in progress finish for at most 0.4 s and returns
// within 1 s: against mosquitto stopped by SIGSTOP with QoS 1 and 2 messages open, and
// against a broker that never completes QoS 2 with the whole window open. The messages stay
// with the client.
TEST_P(DisconnectFromSilentBroker, ReturnsWithinOneSecond) {
    const SilentCase& c = GetParam();
    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<FakeBroker> fake;
    if (c.bPausedMosquitto) {
        broker = std::make_unique<MosquittoBroker>();
        Connect(broker->PlainUri());
        ASSERT_EQ(Quorvane_subscribe("/silent", 2), QUORVANE_OK);
        broker->Pause();
        for (int i = 0; i < 5; ++i) {
            ASSERT_EQ(Quorvane_publish("/silent", 3, "one", 1), QUORVANE_OK);
            ASSERT_EQ(Quorvane_publish("/silent", 3, "two", 2), QUORVANE_OK);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // handed to the MQTT library
    } else {
        fake = std::make_unique<FakeBroker>();
        Connect(fake->Uri());
        // The default QoS 2 window: 20 messages, none of which the fake broker completes.
        for (int i = 0; i < 20; ++i) ASSERT_EQ(Quorvane_publish("/full", 4, "full", 2), QUORVANE_OK) << i;
        ASSERT_TRUE(WaitUntil([&] { return fake->Qos2PublishesReceived() == 20; }, std::chrono::seconds(5)));
    }
    const auto tStop = Clock::now();
    const int32_t rc = Quorvane_disconnect();
    const long nMs = MsSince(tStop);
    if (broker) broker->Resume();
    EXPECT_EQ(rc, QUORVANE_OK) << Log().Dump();
    EXPECT_LT(nMs, 1000);
    EXPECT_TRUE(Disconnected());
}

INSTANTIATE_TEST_SUITE_P(Brokers, DisconnectFromSilentBroker,
                         ::testing::Values(SilentCase{"paused_mosquitto", true}, SilentCase{"qos2_window_full", false}),
                         [](const ::testing::TestParamInfo<SilentCase>& param) {
                             return std::string(param.param.szName);
                         });

namespace {

// Publishes once from the message callback and measures the call.
struct CallbackPublish {
    int nQos = 0;
    std::atomic<int32_t> nResult{-1};
    std::atomic<long> nCallMs{-1};
    static void OnMessage(void* pContext, char*, void*, int32_t, int32_t) {
        auto* pSelf = static_cast<CallbackPublish*>(pContext);
        if (pSelf->nCallMs.load() >= 0) return;
        const auto tCall = Clock::now();
        pSelf->nResult = Quorvane_publish("/from/callback", 4, "late", pSelf->nQos);
        pSelf->nCallMs = MsSince(tCall);
    }
};

struct WindowCase {
    const char* szName;
    int nQos;
    const char* szQos1Window;  // QUORVANE_MAX_INFLIGHT_QOS1, or null for the defaults
    int nWindow;
};
void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.szName; }

class FullWindowInCallback : public ChannelTest, public ::testing::WithParamInterface<WindowCase> {};

}  // namespace

// The window is full (the fake broker acknowledges nothing): a publish from the message
// callback returns QUORVANE_E_PUBLISH_WINDOW_FULL at once instead of waiting, and nothing more
// is sent.
TEST_P(FullWindowInCallback, PublishReturnsWindowFullAtOnce) {
    const WindowCase& c = GetParam();
    if (c.szQos1Window != nullptr) setenv("QUORVANE_MAX_INFLIGHT_QOS1", c.szQos1Window, 1);
    FakeBroker fake;
    SetRegistration(fake.Uri());
    CallbackPublish publisher;
    publisher.nQos = c.nQos;
    ClientCallbacks callbacks{&publisher, nullptr, &CallbackPublish::OnMessage};
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << Log().Dump();
    for (int i = 0; i < c.nWindow; ++i) ASSERT_EQ(Quorvane_publish("/full", 4, "full", c.nQos), QUORVANE_OK) << i;
    ASSERT_TRUE(WaitUntil([&] { return fake.PublishesReceived() == c.nWindow; }, std::chrono::seconds(5)));
    fake.SendPublish("/trigger", "go", 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return publisher.nCallMs.load() >= 0; }, std::chrono::seconds(5))) << Log().Dump();
    EXPECT_EQ(publisher.nResult.load(), QUORVANE_E_PUBLISH_WINDOW_FULL);
    EXPECT_LT(publisher.nCallMs.load(), 200);
    EXPECT_TRUE(Log().Has("ERROR", "CMQTTClientWrapper::publish", "Failed to publish message, return code 10006"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fake.PublishesReceived(), c.nWindow);
}

INSTANTIATE_TEST_SUITE_P(Windows, FullWindowInCallback,
                         ::testing::Values(WindowCase{"qos2_default", 2, nullptr, 20},
                                           WindowCase{"qos1_of_three", 1, "3", 3}),
                         [](const ::testing::TestParamInfo<WindowCase>& param) {
                             return std::string(param.param.szName);
                         });

namespace {

// The application's message callback: counts every call, and those after destroy returned.
struct LateDelivery {
    std::atomic<bool> bDestroyReturned{false};
    std::atomic<int> nCalls{0};
    std::atomic<int> nCallsAfterDestroy{0};
    static void OnMessage(void* pContext, char*, void*, int32_t, int32_t) {
        auto* pSelf = static_cast<LateDelivery*>(pContext);
        ++pSelf->nCalls;
        if (pSelf->bDestroyReturned.load()) ++pSelf->nCallsAfterDestroy;
    }
};

struct FirstDeliveryCase {
    const char* szName;
    // A client of the application's own keeps the MQTT library's receiving thread running
    // across the destroy: the handle is then parked instead of destroyed with it.
    bool bOwnClientBeside;
};
void PrintTo(const FirstDeliveryCase& c, std::ostream* os) { *os << c.szName; }

class DestroyDuringFirstDelivery : public ::testing::TestWithParam<FirstDeliveryCase> {};

}  // namespace

// Every delivery waits 300 ms before it looks up its client (QUORVANE_TEST_DELIVERY_DELAY_MS);
// the client is destroyed while its first message waits there. The delivery then finds no
// client: nothing reaches the application's callback after destroy returned, and nothing the
// delivery uses was freed under it (run under ASan and TSan).
TEST_P(DestroyDuringFirstDelivery, NothingRunsAfterDestroyAndNothingIsFreedUnderIt) {
    const FirstDeliveryCase& c = GetParam();
    setenv("QUORVANE_TEST_DELIVERY_DELAY_MS", "300", 1);
    LogCapture& log = LogCapture::Instance();
    log.Mark();
    AllowPlaintextBroker();
    MosquittoBroker broker;
    std::unique_ptr<PeerClient> peer;
    if (c.bOwnClientBeside) peer = std::make_unique<PeerClient>(broker.PlainUri(), "qv-first-peer", kTestAppKey, kTestAppSecret);
    SetRegistration(broker.PlainUri());
    LateDelivery late;
    ClientCallbacks callbacks{&late, nullptr, &LateDelivery::OnMessage};
    ChannelGuard guard;
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << log.Dump();
    ASSERT_EQ(Quorvane_subscribe("/first", 1), QUORVANE_OK);
    ASSERT_TRUE(broker.PublishFromOutside("/first", "first", 1));
    // mosquitto_pub has exited: the broker has the message and sends it at once; the
    // delivery is inside its 300 ms before it looks up the client.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Quorvane_destroy(), QUORVANE_OK);
    late.bDestroyReturned = true;
    // The delivery reached the trampoline, and ended there.
    EXPECT_TRUE(WaitForLogText("messageArrived topicName = [/first]", std::chrono::seconds(3))) << log.Dump();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(late.nCallsAfterDestroy.load(), 0);
    EXPECT_EQ(late.nCalls.load(), 0) << "the delivery began its lookup after the destroy had begun";
    // The channel works again afterwards, with a new client.
    LateDelivery next;
    ClientCallbacks nextCallbacks{&next, nullptr, &LateDelivery::OnMessage};
    ASSERT_EQ(Quorvane_connect_ex(&nextCallbacks), QUORVANE_OK) << log.Dump();
    ASSERT_EQ(Quorvane_subscribe("/second", 1), QUORVANE_OK);
    ASSERT_TRUE(broker.PublishFromOutside("/second", "second", 1));
    EXPECT_TRUE(WaitUntil([&] { return next.nCalls.load() == 1; }, std::chrono::seconds(5)));
    Quorvane_destroy();  // before next goes
}

INSTANTIATE_TEST_SUITE_P(Receivers, DestroyDuringFirstDelivery,
                         ::testing::Values(FirstDeliveryCase{"alone", false},
                                           FirstDeliveryCase{"beside_own_client", true}),
                         [](const ::testing::TestParamInfo<FirstDeliveryCase>& param) {
                             return std::string(param.param.szName);
                         });
