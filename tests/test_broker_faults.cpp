// The message channel when the broker crashes: mosquitto killed with SIGKILL while numbered
// QoS 1 and QoS 2 messages stream in from an independent publisher, then started again on
// the same ports, and the library connected again as the application does it (after the
// connection-lost callback, Quorvane_connect from an application thread).
//
// What the broker itself kept is measured by a control subscriber: a raw client with the
// library's persistent-session settings, subscribed to the same topics, which goes through
// the same crash. The library must deliver every QoS 1 and QoS 2 message that the control
// received, and no QoS 2 message twice. What the broker lost for both (a message it had
// acknowledged but not yet saved) is the broker's loss and not judged here.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "TestProcess.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

const std::string kQos1Topic = std::string("/") + kTestAppKey + "/fault/qos1";
const std::string kQos2Topic = std::string("/") + kTestAppKey + "/5";  // the public topic, subscribed with QoS 2
constexpr int kMessagesPerTopic = 400;
constexpr int kKillAfter = 120;  // numbers published on each topic before the broker is killed

// Publishes "0", "1", ... on both topics in turn (QoS 1, then QoS 2) from a thread of its
// own, each waited for until the broker has taken it. When the broker goes away it
// reconnects and goes on with the next number: a number whose publication failed is not
// sent again, so that no QoS 2 message is published twice. While held it publishes nothing.
class NumberedPublisher {
public:
    explicit NumberedPublisher(const MosquittoBroker& broker)
        : peer(broker.PlainUri(), "qv-fault-publisher", kTestAppKey, kTestAppSecret) {}
    ~NumberedPublisher() {
        bStop = true;
        Join();
    }

    void Start() {
        thrPublisher = std::thread([this] { Run(); });
    }
    void Join() {
        if (thrPublisher.joinable()) thrPublisher.join();
    }
    // The next number to be published (all below it have been tried).
    int Next() const { return nNext.load(); }
    int Failures() const { return nFailures.load(); }
    void Hold(bool bOn) { bHeld = bOn; }
    bool Finished() const { return bFinished.load(); }

private:
    void Run() {
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(90);
        while (nNext < kMessagesPerTopic && !bStop && std::chrono::steady_clock::now() < tEnd) {
            if (bHeld) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            if (!peer.Connected()) {
                if (peer.Reconnect() != MQTTCLIENT_SUCCESS) std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            const std::string strPayload = std::to_string(nNext.load());
            if (peer.Publish(kQos1Topic, strPayload, 1) != MQTTCLIENT_SUCCESS) nFailures.fetch_add(1);
            if (peer.Publish(kQos2Topic, strPayload, 2) != MQTTCLIENT_SUCCESS) nFailures.fetch_add(1);
            nNext.fetch_add(1);
        }
        bFinished = true;
    }

    PeerClient peer;
    std::thread thrPublisher;
    std::atomic<int> nNext{0};
    std::atomic<int> nFailures{0};
    std::atomic<bool> bHeld{false};
    std::atomic<bool> bStop{false};
    std::atomic<bool> bFinished{false};
};

// How often each number arrived on a topic, and at which QoS.
struct Tally {
    std::map<int, int> mapCount;
    std::set<int> setQos;
};

std::map<std::string, Tally> TallyOf(const MessageLog& log) {
    std::map<std::string, Tally> tallies;
    for (const ReceivedMessage& message : log.Messages()) {
        Tally& tally = tallies[message.strTopic];
        ++tally.mapCount[std::stoi(message.strPayload)];
        tally.setQos.insert(message.nQos);
    }
    return tallies;
}

// True once nothing new has arrived in the log for the quiet period (or the time-out passed).
void WaitUntilQuiet(const MessageLog& log, std::chrono::milliseconds quiet, std::chrono::seconds timeout) {
    size_t nLast = log.Count();
    auto tChanged = std::chrono::steady_clock::now();
    WaitUntil(
        [&] {
            const size_t nNow = log.Count();
            if (nNow != nLast) {
                nLast = nNow;
                tChanged = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - tChanged >= quiet;
        },
        timeout, std::chrono::milliseconds(50));
}

class BrokerFaults : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::Instance();
        AllowPlaintextBroker();
    }
    void TearDown() override {
        publisher.reset();
        Quorvane_disconnect_ex();
        Quorvane_destroy();
        control.reset();
    }

    // Broker, library channel (QoS 2 on the public topic, QoS 1 on the other), control
    // subscriber, and the publisher, not yet started.
    void SetUpChannel(Persistence persistence) {
        broker = std::make_unique<MosquittoBroker>(persistence);
        SetRegistration(broker->PlainUri(), "qv-fault-client");
        const ClientCallbacks callbacks = app.Record();
        ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << broker->Output();
        ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);
        ASSERT_EQ(Quorvane_subscribe(kQos1Topic.c_str(), 1), QUORVANE_OK);
        control = std::make_unique<PeerClient>(broker->PlainUri(), "qv-fault-control", kTestAppKey, kTestAppSecret,
                                               /*bCleanSession=*/false);
        SubscribeControl();
        publisher = std::make_unique<NumberedPublisher>(*broker);
    }
    void SubscribeControl() {
        ASSERT_EQ(control->Subscribe(kQos2Topic, 2), MQTTCLIENT_SUCCESS);
        ASSERT_EQ(control->Subscribe(kQos1Topic, 1), MQTTCLIENT_SUCCESS);
    }

    // Kills the broker once the publisher has got past kKillAfter, waits for the library to
    // notice, and starts the broker again on the same ports.
    void CrashBrokerMidStream() {
        ASSERT_TRUE(WaitUntil([this] { return publisher->Next() >= kKillAfter; }, std::chrono::seconds(30)))
            << "the stream did not start";
        broker->Kill();
        ASSERT_TRUE(app.WaitForConnectionLost()) << Log().Dump();
        auto beforeLoss = TallyOf(app.messages);
        const auto& qos2BeforeLoss = beforeLoss[kQos2Topic].mapCount;
        nLastQos2BeforeLoss = qos2BeforeLoss.empty() ? -1 : qos2BeforeLoss.rbegin()->first;
        broker->Start();
    }

    // Connects the library and the control again, as an application would after the
    // connection-lost callback: retried until the broker takes them (bounded).
    void Reconnect() {
        ASSERT_TRUE(WaitUntil([] { return Quorvane_connect() == QUORVANE_OK; }, std::chrono::seconds(20),
                              std::chrono::milliseconds(100)))
            << Log().Dump();
        ASSERT_TRUE(WaitUntil([this] { return control->Connected() || control->Reconnect() == MQTTCLIENT_SUCCESS; },
                              std::chrono::seconds(20), std::chrono::milliseconds(100)));
    }

    // Every number from nFrom on that the control received on a topic reached the library,
    // at the topic's QoS, and none of the QoS 2 topic twice.
    void ExpectLibraryHasWhatControlHas(int nFrom) {
        // The library's queue may still be draining when the control's has finished.
        WaitUntilQuiet(control->Received(), std::chrono::milliseconds(1500), std::chrono::seconds(30));
        WaitUntil(
            [&] {
                auto library = TallyOf(app.messages);
                for (auto& topic : TallyOf(control->Received())) {
                    for (const auto& number : topic.second.mapCount)
                        if (number.first >= nFrom && library[topic.first].mapCount.count(number.first) == 0) return false;
                }
                return true;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(100));
        WaitUntilQuiet(app.messages, std::chrono::milliseconds(500), std::chrono::seconds(10));

        auto library = TallyOf(app.messages);
        auto controlTally = TallyOf(control->Received());
        for (const auto& topicQos : {std::make_pair(kQos1Topic, 1), std::make_pair(kQos2Topic, 2)}) {
            SCOPED_TRACE(topicQos.first);
            const Tally& expected = controlTally[topicQos.first];
            const Tally& got = library[topicQos.first];
            std::ostringstream missing, twice;
            int nControl = 0;
            int nMissing = 0;
            for (const auto& number : expected.mapCount) {
                if (number.first < nFrom) continue;
                ++nControl;
                if (got.mapCount.count(number.first) != 0) continue;
                if (++nMissing <= 20) missing << number.first << ' ';
            }
            if (nMissing > 20) missing << "... (" << nMissing << " in all)";
            for (const auto& number : got.mapCount) {
                if (number.second > 1 && !HandshakeCaughtByTheKill(number.first)) {
                    twice << number.first << "x" << number.second << ' ';
                }
            }
            EXPECT_EQ(missing.str(), "") << "received by the control but not by the library (of " << nControl << ")";
            if (topicQos.second == 2) {
                EXPECT_EQ(twice.str(), "") << "QoS 2 messages the library delivered twice";
            }
            EXPECT_EQ(got.setQos, std::set<int>{topicQos.second});
            // The control got the last number, published on the restarted broker: the stream
            // did go on across the crash, so the comparison covers it.
            EXPECT_EQ(expected.mapCount.count(kMessagesPerTopic - 1), 1u) << "the control missed the last message";
            RecordProperty(topicQos.second == 1 ? "qos1_control_library" : "qos2_control_library",
                           std::to_string(nControl) + "/" + std::to_string(got.mapCount.size()));
        }
    }

    // mosquitto writes its state to disk at autosave points, not before each step of a QoS 2
    // handshake, so a handshake that the kill caught (at most its in-flight limit of 20
    // messages, up to the last one the library had completed before the loss) can be
    // replayed from an older saved state as a new delivery. That duplicate is the broker's;
    // one of any other number is the library's.
    bool HandshakeCaughtByTheKill(int nNumber) const {
        constexpr int kBrokerInFlightLimit = 20;
        return nNumber <= nLastQos2BeforeLoss && nNumber > nLastQos2BeforeLoss - kBrokerInFlightLimit;
    }

    LogCapture& Log() { return LogCapture::Instance(); }

    std::unique_ptr<MosquittoBroker> broker;
    AppCallbacks app;  // outlives the channel, which TearDown ends
    std::unique_ptr<PeerClient> control;
    std::unique_ptr<NumberedPublisher> publisher;
    int nLastQos2BeforeLoss = -1;  // the highest QoS 2 number delivered before the connection was lost
};

}  // namespace

// The broker saves its state after every change, so the sessions (subscriptions and queued
// messages) of the library and the control survive the crash.
TEST_F(BrokerFaults, KilledPersistentBrokerLosesTheLibraryNothingTheBrokerKept) {
    SetUpChannel(Persistence::EveryChange);
    if (HasFatalFailure()) return;
    publisher->Start();
    CrashBrokerMidStream();
    if (HasFatalFailure()) return;
    Reconnect();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([this] { return publisher->Finished(); }, std::chrono::seconds(90)));
    publisher->Join();
    ExpectLibraryHasWhatControlHas(0);
    EXPECT_EQ(app.ConnectionLostCount(), 1);
}

// Without persistence the restarted broker knows neither session: the library has to
// subscribe again by itself. Judged are the messages published once both have reconnected.
TEST_F(BrokerFaults, KilledBrokerWithoutPersistenceDeliversAgainAfterTheRestart) {
    SetUpChannel(Persistence::None);
    if (HasFatalFailure()) return;
    publisher->Start();
    ASSERT_TRUE(WaitUntil([this] { return publisher->Next() >= kKillAfter; }, std::chrono::seconds(30)));
    publisher->Hold(true);
    CrashBrokerMidStream();
    if (HasFatalFailure()) return;
    Reconnect();
    if (HasFatalFailure()) return;
    SubscribeControl();  // a raw client subscribes again itself
    if (HasFatalFailure()) return;
    const int nResumedAt = publisher->Next();
    publisher->Hold(false);
    ASSERT_TRUE(WaitUntil([this] { return publisher->Finished(); }, std::chrono::seconds(90)));
    publisher->Join();
    ExpectLibraryHasWhatControlHas(nResumedAt);
}
