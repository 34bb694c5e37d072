// Topics, subscriptions and publishing through a real mosquitto broker: messages from an
// independent client reach the application's callback whole, and what the library publishes
// reaches that client.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "SdkContext.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

// Runs the library and an independent MQTT client against one broker and compares the topic,
// payload and QoS each side receives. The fixture starts the broker, registers its plain URI,
// connects the library with recording callbacks and then creates the peer; subscribing is left to
// the tests. What the peer publishes collects in app.messages, and what the library publishes
// collects in peer->Received(). Delivery is asynchronous, so the tests wait for a count, a payload
// or a log line before they compare.
const std::string kPublicTopic = std::string("/") + kTestAppKey + "/5";
const std::string kTicket = "T-4711";
const std::string kPrivateTopic = std::string("/") + kTestAppKey + "/ticket/" + kTicket;

class MqttMessages : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::Instance();
        AllowPlaintextBroker();
        broker = std::make_unique<MosquittoBroker>();
        SetRegistration(broker->PlainUri());
        ClientCallbacks callbacks = app.Record();
        ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << broker->Output();
        peer = std::make_unique<PeerClient>(broker->PlainUri(), "qv-peer", kTestAppKey, kTestAppSecret);
    }
    // Disconnects the library while app and broker still exist, because the callbacks from SetUp
    // record into app. After a failed SetUp peer is null, and reset does nothing.
    void TearDown() override {
        Quorvane_disconnect_ex();
        peer.reset();
    }
    LogCapture& Log() { return LogCapture::Instance(); }

    // Declared before app and peer, so it is destroyed after them.
    std::unique_ptr<MosquittoBroker> broker;
    AppCallbacks app;
    std::unique_ptr<PeerClient> peer;
};

struct PayloadCase {
    const char* szName;
    std::string strPayload;
    int nQos;
};

// The length 7 counts a, NUL, b, NUL, NUL, c and 0xff. Without it the string would end at the
// first NUL and hold only "a".
std::string WithZeroBytes() { return std::string("a\0b\0\0c\xff", 7); }

// Shared by the tests of both directions; the static keeps the returned reference valid. QoS 1
// appears twice so that one stream holds two messages whose order can be checked.
const std::vector<PayloadCase>& PayloadCases() {
    static const std::vector<PayloadCase> cases = {
        {"text at QoS 0", "hello", 0},
        {"zero bytes inside at QoS 1", WithZeroBytes(), 1},
        {"zero-length at QoS 2", "", 2},
        {"64 KiB at QoS 1", std::string(64 * 1024, 'z'), 1},
    };
    return cases;
}

}  // namespace

TEST_F(MqttMessages, PublicAndPrivateMessagesArriveWhole) {
    ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribePrivate(kTicket.c_str()), QUORVANE_OK);

    // QoS 2 subscriptions: each message keeps the QoS it was published with.
    std::vector<ReceivedMessage> expected;
    for (const std::string& strTopic : {kPublicTopic, kPrivateTopic}) {
        for (const PayloadCase& c : PayloadCases()) {
            ASSERT_EQ(peer->Publish(strTopic, c.strPayload, c.nQos), MQTTCLIENT_SUCCESS) << c.szName;
            expected.push_back({strTopic, c.strPayload, c.nQos});
        }
    }
    ASSERT_TRUE(app.messages.WaitForCount(expected.size())) << app.messages.Count();
    const std::vector<ReceivedMessage> received = app.messages.Messages();
    ASSERT_EQ(received.size(), expected.size());
    // One publisher, one subscriber: the broker keeps the order of the messages of one QoS on
    // one topic (messages of different QoS may overtake each other).
    auto Streams = [](const std::vector<ReceivedMessage>& messages) {
        // Keyed by topic and QoS, with payloads in arrival order. The four cases make three
        // streams per topic: QoS 0 and QoS 2 hold one payload each, QoS 1 holds the zero-byte
        // string and then the 64 KiB one.
        std::map<std::pair<std::string, int>, std::vector<std::string>> streams;
        for (const ReceivedMessage& message : messages) {
            streams[{message.strTopic, message.nQos}].push_back(message.strPayload);
        }
        return streams;
    };
    const auto expectedStreams = Streams(expected);
    const auto receivedStreams = Streams(received);
    for (const auto& stream : expectedStreams) {
        SCOPED_TRACE(stream.first.first + " at QoS " + std::to_string(stream.first.second));
        const auto found = receivedStreams.find(stream.first);
        ASSERT_NE(found, receivedStreams.end());
        EXPECT_EQ(found->second, stream.second);
    }
    // Each expected stream was found above, so equal sizes rule out an additional one.
    EXPECT_EQ(receivedStreams.size(), expectedStreams.size());
    EXPECT_TRUE(Log().AnyLineContains("messageArrived topicName = [" + kPublicTopic + "], topicLen = "));
    EXPECT_TRUE(Log().AnyLineContains("messageArrived topicName = [" + kPrivateTopic + "], topicLen = "));
}

// The broker delivers at the lower of the published and the subscribed QoS, here min(2, 0) = 0.
// The + matches the single level x, and the callback gets the actual topic rather than the filter.
TEST_F(MqttMessages, OwnTopicSubscriptionUsesItsQos) {
    ASSERT_EQ(Quorvane_subscribe("/own/+/topic", 0), QUORVANE_OK);
    ASSERT_EQ(peer->Publish("/own/x/topic", "at most once", 2), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(app.messages.WaitForCount(1));
    const ReceivedMessage message = app.messages.Messages()[0];
    EXPECT_EQ(message.strTopic, "/own/x/topic");
    EXPECT_EQ(message.strPayload, "at most once");
    EXPECT_EQ(message.nQos, 0);
}

TEST_F(MqttMessages, LongTicketGivesTheWholePrivateTopic) {
    const std::string strTicket(300, 't');
    const std::string strTopic = std::string("/") + kTestAppKey + "/ticket/" + strTicket;
    ASSERT_EQ(Quorvane_subscribePrivate(strTicket.c_str()), QUORVANE_OK);
    ASSERT_EQ(peer->Publish(strTopic, "long", 1), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(app.messages.WaitForCount(1));
    EXPECT_EQ(app.messages.Messages()[0].strTopic, strTopic);

    // A cut topic would be a different subscription: unsubscribing must remove this one.
    ASSERT_EQ(Quorvane_unsubscribePrivate(strTicket.c_str()), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribe("/sentinel", 1), QUORVANE_OK);
    ASSERT_EQ(peer->Publish(strTopic, "after", 1), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(peer->Publish("/sentinel", "sentinel", 1), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(app.messages.WaitForPayload("sentinel"));
    // "long" and "sentinel" make 2; a subscription still in place would have added "after" ahead
    // of the sentinel.
    EXPECT_EQ(app.messages.Count(), 2u);
}

TEST_F(MqttMessages, NothingArrivesAfterUnsubscribing) {
    ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribePrivate(kTicket.c_str()), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribe("/own", 1), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribe("/sentinel", 1), QUORVANE_OK);
    const std::vector<std::string> topics = {kPublicTopic, kPrivateTopic, "/own"};
    for (const std::string& strTopic : topics) ASSERT_EQ(peer->Publish(strTopic, "before", 1), MQTTCLIENT_SUCCESS);
    // Shows that the three subscriptions deliver before they are removed; without this, silence
    // afterwards would prove nothing.
    ASSERT_TRUE(app.messages.WaitForCount(topics.size()));

    EXPECT_EQ(Quorvane_unsubscribePublic(), QUORVANE_OK);
    EXPECT_EQ(Quorvane_unsubscribePrivate(kTicket.c_str()), QUORVANE_OK);
    EXPECT_EQ(Quorvane_unsubscribe("/own"), QUORVANE_OK);
    for (const std::string& strTopic : topics) ASSERT_EQ(peer->Publish(strTopic, "after", 1), MQTTCLIENT_SUCCESS);
    // The broker delivers in order: once the sentinel is there, the others would have been.
    ASSERT_EQ(peer->Publish("/sentinel", "sentinel", 1), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(app.messages.WaitForPayload("sentinel"));
    for (const ReceivedMessage& message : app.messages.Messages()) {
        EXPECT_NE(message.strPayload, "after") << message.strTopic;
    }
    // Three "before" messages and one sentinel make 4.
    EXPECT_EQ(app.messages.Count(), topics.size() + 1);
}

TEST_F(MqttMessages, LibraryPublishReachesTheOtherClient) {
    // The peer subscribes before anything is published, and at QoS 2 so that the broker does not
    // lower the QoS of any case.
    ASSERT_EQ(peer->Subscribe("/from-app/#", 2), MQTTCLIENT_SUCCESS);
    std::vector<ReceivedMessage> expected;
    for (const PayloadCase& c : PayloadCases()) {
        // The index makes each topic unique, "/from-app/0" to "/from-app/3", so messages can be
        // matched by topic whatever order they arrive in.
        const std::string strTopic = "/from-app/" + std::to_string(expected.size());
        ASSERT_EQ(Quorvane_publish(strTopic.c_str(), static_cast<int32_t>(c.strPayload.size()), c.strPayload.data(),
                                   c.nQos),
                  QUORVANE_OK)
            << c.szName;
        expected.push_back({strTopic, c.strPayload, c.nQos});
    }
    ASSERT_TRUE(peer->Received().WaitForCount(expected.size())) << peer->Received().Count();
    std::vector<ReceivedMessage> received = peer->Received().Messages();
    for (const ReceivedMessage& want : expected) {
        bool bFound = false;
        // There is no break after a match, so a second message on the same topic would be compared
        // as well.
        for (const ReceivedMessage& got : received) {
            if (got.strTopic != want.strTopic) continue;
            bFound = true;
            EXPECT_EQ(got.strPayload, want.strPayload) << want.strTopic;
            EXPECT_EQ(got.nQos, want.nQos) << want.strTopic;
        }
        EXPECT_TRUE(bFound) << want.strTopic;
    }
    // QoS 1 and 2 completions show in the log only.
    EXPECT_TRUE(WaitForLogText("deliveryComplete msgID = ")) << Log().Dump();
}

TEST_F(MqttMessages, WithoutCallbacksMessagesAreStillAcknowledged) {
    ASSERT_EQ(Quorvane_subscribe("/own", 1), QUORVANE_OK);
    ASSERT_EQ(Quorvane_setCallbacks(nullptr, nullptr, nullptr), QUORVANE_OK);
    ASSERT_EQ(peer->Publish("/own", "unheard", 1), MQTTCLIENT_SUCCESS);
    // The message must have been taken before callbacks are set again, or it could still reach the
    // new callback.
    ASSERT_TRUE(WaitForLogText("messageArrived topicName = [/own]")) << Log().Dump();

    // Back with callbacks, across a reconnection of the persistent session: the message
    // taken without a callback is not offered again.
    ClientCallbacks callbacks = app.Record();
    // The callbacks return before the reconnection, so a redelivered "unheard" would be recorded
    // and raise the count below to 2.
    ASSERT_EQ(Quorvane_setCallbacks(callbacks.pContext, callbacks.fnConnectionLost, callbacks.fnMessageArrived),
              QUORVANE_OK);
    ASSERT_EQ(Quorvane_disconnect(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK);
    ASSERT_EQ(peer->Publish("/own", "heard", 1), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(app.messages.WaitForPayload("heard"));
    ASSERT_EQ(app.messages.Count(), 1u);
    EXPECT_EQ(app.messages.Messages()[0].strPayload, "heard");
}
