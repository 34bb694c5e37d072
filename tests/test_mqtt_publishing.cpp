// Publishing in bulk, against a broker that never acknowledges and one that answers QoS 2
// with PUBACK, the in-flight settings, the arguments that are refused before anything is sent, and an arriving topic that holds a NUL byte.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ChannelTest.h"
#include "FakeBroker.h"
#include "InFlightSettings.h"
#include "LogCapture.h"
#include "MQTTClientWrapper.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "TestProcess.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

// Checks how Quorvane_publish limits unacknowledged messages, and what it refuses and logs. A real
// mosquitto shows that bulk traffic completes, while FakeBroker withholds or alters
// acknowledgements and counts the packets it gets. QoS 1 and QoS 2 each have their own window of
// messages in flight; a publish that finds its window full waits about ten seconds and then fails
// with 10006. Results are read from three places: return codes, lines in the shared LogCapture,
// and the broker's or peer's counts.
const std::string kPublicTopic = std::string("/") + kTestAppKey + "/5";

using MqttPublishing = ChannelTest;

// Counts completions by the function name on the log line, over the whole captured log rather than
// from a mark.
size_t DeliveriesCompleted() {
    size_t nCount = 0;
    for (const LogLine& line : LogCapture::Instance().Lines()) {
        if (line.strFunction == "CMQTTClientWrapper::on_deliveryComplete") ++nCount;
    }
    return nCount;
}

// What the client writes, once, when the broker answers QoS 2 with PUBACK.
bool SaysBrokerDoesNotCompleteQos2(const LogLine& line) {
    return line.strSeverity == "ERROR" && line.strFunction == "CMQTTClientWrapper::publish" &&
           line.strMessage.find("with PUBACK: it does not complete QoS 2") != std::string::npos &&
           line.strMessage.find("QoS 2 messages of this connection are sent at QoS 1") != std::string::npos;
}

// Counts over the whole log, so a test can tell "said once" from "said at each failure".
size_t BrokerDoesNotCompleteQos2Lines() {
    size_t nCount = 0;
    for (const LogLine& line : LogCapture::Instance().Lines()) nCount += SaysBrokerDoesNotCompleteQos2(line) ? 1 : 0;
    return nCount;
}

// Publishes kBulkCount messages at QoS 0, then at QoS 1, then at QoS 2, in a tight loop; a
// raw subscriber must get every one of them once, in the order published (QoS 0 ones reach
// the MQTT library in runs, and a run must neither reorder nor repeat), and the broker must
// acknowledge (PUBACK, PUBCOMP) every QoS 1 and 2 one.
constexpr int kBulkCount = 2000;

void PublishInBulkAndCheckDelivery(const MosquittoBroker& broker) {
    PeerClient peer(broker.PlainUri(), "qv-peer", kTestAppKey, kTestAppSecret);
    ASSERT_EQ(peer.Subscribe("/bulk/#", 2), MQTTCLIENT_SUCCESS);
    for (int nQos : {0, 1, 2}) {
        const size_t nBefore = static_cast<size_t>(nQos) * kBulkCount;
        const size_t nAfter = nBefore + kBulkCount;
        const std::string strTopic = "/bulk/" + std::to_string(nQos);
        for (int i = 0; i < kBulkCount; ++i) {
            const std::string strPayload = std::to_string(nQos) + ":" + std::to_string(i);
            ASSERT_EQ(Quorvane_publish(strTopic.c_str(), static_cast<int32_t>(strPayload.size()), strPayload.data(), nQos),
                      QUORVANE_OK)
                << strPayload << "\n" << broker.Output();
        }
        ASSERT_TRUE(peer.Received().WaitForCount(nAfter, std::chrono::seconds(30)))
            << "QoS " << nQos << ": " << peer.Received().Count() - nBefore << " of " << kBulkCount << "\n"
            << broker.Output();
        // No more than that arrives, either.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::vector<ReceivedMessage> received = peer.Received().Messages();
        ASSERT_EQ(received.size(), nAfter) << "QoS " << nQos;
        for (int i = 0; i < kBulkCount; ++i) {
            EXPECT_EQ(received[nBefore + static_cast<size_t>(i)].strPayload, std::to_string(nQos) + ":" + std::to_string(i));
        }
    }
    EXPECT_TRUE(WaitUntil([] { return DeliveriesCompleted() >= 2 * kBulkCount; }, std::chrono::seconds(30)))
        << DeliveriesCompleted();
    EXPECT_EQ(ConnectionByte(), 0) << "the broker kept the connection";
    EXPECT_EQ(BrokerDoesNotCompleteQos2Lines(), 0u) << "mosquitto completes QoS 2";
}

}  // namespace

TEST_F(MqttPublishing, ThousandsAtQos1And2AreAllAcknowledged) {
    // mosquitto's own limits: 20 QoS 2 messages in flight from one client, and more drop it.
    MosquittoBroker broker;
    Connect(broker.PlainUri());
    PublishInBulkAndCheckDelivery(broker);
}

TEST_F(MqttPublishing, ThousandsAtQos2ReachABrokerWithANarrowerWindowWhenTheSettingSaysSo) {
    ASSERT_EQ(::setenv("QUORVANE_MAX_INFLIGHT_QOS2", "5", 1), 0);  // read once, at the first publish
    // The broker's limit matches the client's setting of 5.
    MosquittoBroker broker(Persistence::None, kTestAppKey, kTestAppSecret, 2, "max_inflight_messages 5\n");
    Connect(broker.PlainUri());
    PublishInBulkAndCheckDelivery(broker);
    // Confirms that the runs above used the setting and not the default.
    EXPECT_EQ(MaxInFlightQos2Setting(), 5);
}

TEST_F(MqttPublishing, InFlightSettingsOutOfRangeAreNamedAndTheDefaultIsUsed) {
    struct Case {
        const char* szValue;
        int nExpected;
        bool bRefused;
    };
    // An empty value counts as unset: the default applies and no line is logged. 1 and 65535 are
    // the accepted ends of the range. Signs, a leading space, trailing letters and a number too
    // large for 64 bits are refused as a whole; "12x" gives 20, not 12.
    const std::vector<Case> cases = {
        {"", 20, false},     {"1", 1, false},        {"65535", 65535, false}, {"0", 20, true},
        {"65536", 20, true}, {"-5", 20, true},       {"+5", 20, true},        {"12x", 20, true},
        {"many", 20, true},  {" 7", 20, true},       {"99999999999999999999", 20, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(::setenv("QUORVANE_MAX_INFLIGHT_QOS2", c.szValue, 1), 0);
        // The mark limits the count to lines logged by this case.
        const size_t nCaseMark = Log().Mark();
        EXPECT_EQ(ReadInFlightSetting("QUORVANE_MAX_INFLIGHT_QOS2", 20), c.nExpected) << "[" << c.szValue << "]";
        // The line quotes the refused value exactly as it was set, in brackets, so a leading space
        // stays visible.
        const std::string strLine = std::string("QUORVANE_MAX_INFLIGHT_QOS2 = [") + c.szValue +
                                    "] is not a number from 1 to 65535; using 20";
        size_t nLines = 0;
        for (const LogLine& line : Log().LinesSince(nCaseMark)) {
            if (line.strSeverity == "ERROR" && line.strFunction == "ReadInFlightSetting" && line.strMessage == strLine) {
                ++nLines;
            }
        }
        EXPECT_EQ(nLines, c.bRefused ? 1u : 0u) << "[" << c.szValue << "]\n" << Log().Dump();
    }
}

TEST_F(MqttPublishing, WindowThatStaysFullEndsThePublishAfterTenSeconds) {
    FakeBroker fake;  // answers CONNECT and PINGREQ, never a PUBLISH
    Connect(fake.Uri());
    const char szPayload[] = "unacknowledged";
    // The two windows are apart: a full QoS 2 window leaves QoS 1 publishing alone.
    const int nWindowQos1 = MaxInFlightQos1Setting();
    const int nWindowQos2 = MaxInFlightQos2Setting();
    for (int i = 0; i < nWindowQos2; ++i) {
        ASSERT_EQ(Quorvane_publish("/silent", sizeof(szPayload) - 1, szPayload, 2), QUORVANE_OK) << i;
    }
    const auto startQos1 = std::chrono::steady_clock::now();
    for (int i = 0; i < nWindowQos1; ++i) {
        ASSERT_EQ(Quorvane_publish("/silent", sizeof(szPayload) - 1, szPayload, 1), QUORVANE_OK) << i;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - startQos1, std::chrono::seconds(5)) << "no QoS 1 publish waited";
    const int nWindows = nWindowQos1 + nWindowQos2;
    ASSERT_TRUE(WaitUntil([&] { return fake.PublishesReceived() == nWindows; }, std::chrono::seconds(10)))
        << fake.PublishesReceived();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Quorvane_publish("/silent", sizeof(szPayload) - 1, szPayload, 1), QUORVANE_E_PUBLISH_WINDOW_FULL);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(9500));
    EXPECT_LT(elapsed, std::chrono::seconds(15));
    EXPECT_TRUE(Log().Has("ERROR", "CMQTTClientWrapper::publish", "Failed to publish message, return code 10006"))
        << Log().Dump();
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_publish", "publish failed, rc = 10006"));
    EXPECT_EQ(fake.PublishesReceived(), nWindows) << "nothing more was sent";
    EXPECT_EQ(BrokerDoesNotCompleteQos2Lines(), 0u) << "this broker answers nothing";
    EXPECT_EQ(ConnectionByte(), 0);

    // Once the connection is gone, a full window is no reason to wait: the MQTT library's
    // answer comes at once.
    fake.DropClient();
    ASSERT_TRUE(app.WaitForConnectionLost());
    const auto startLost = std::chrono::steady_clock::now();
    EXPECT_EQ(Quorvane_publish("/silent", sizeof(szPayload) - 1, szPayload, 1), QUORVANE_E_MQTT_BASE + 3);
    EXPECT_LT(std::chrono::steady_clock::now() - startLost, std::chrono::seconds(2));
}

// A broker that answers QoS 2 with PUBACK (as RabbitMQ does): the client names it once, sends
// the rest of the connection's QoS 2 messages at QoS 1, and never sends a message again within
// the session, so the subscriber gets each once.
TEST_F(MqttPublishing, BrokerThatAnswersQos2WithPubAckIsNamedOnceAndQos2GoesOnAtQos1) {
    FakeBroker fake;
    fake.AnswerPublishesWithPubAck(true);  // PUBACK for QoS 1 and 2, never PUBREC
    Connect(fake.Uri());
    const char szPayload[] = "q2";
    const int nWindowQos2 = MaxInFlightQos2Setting();
    // More than the QoS 2 window, then 100 more: every one is taken at once.
    const int nMessages = nWindowQos2 + 100;
    for (int i = 0; i < nMessages; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(Quorvane_publish("/rabbit", sizeof(szPayload) - 1, szPayload, 2), QUORVANE_OK) << i;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return fake.PublishesReceived() >= nMessages; }, std::chrono::seconds(10)))
        << fake.PublishesReceived() << " of " << nMessages << "\n" << Log().Dump();
    EXPECT_EQ(BrokerDoesNotCompleteQos2Lines(), 1u) << Log().Dump();
    EXPECT_GT(fake.Qos2PublishesReceived(), 0);
    EXPECT_LT(fake.Qos2PublishesReceived(), nMessages) << "the later ones went at QoS 1";
    // The MQTT library's in-session resends came every 10 s: none in three times that.
    std::this_thread::sleep_for(std::chrono::seconds(35));
    EXPECT_EQ(fake.DuplicatesReceived(), 0);
    EXPECT_EQ(fake.PublishesReceived(), nMessages);
    EXPECT_EQ(BrokerDoesNotCompleteQos2Lines(), 1u);
    EXPECT_EQ(ConnectionByte(), 0);
}

TEST_F(MqttPublishing, ArgumentsTheBrokerWouldPunishAreRefused) {
    FakeBroker fake;
    Connect(fake.Uri());
    const char szPayload[] = "x";
    // Each case holds its call as a function, so that it runs inside the loop, after that case's
    // mark is taken.
    struct Case {
        const char* szName;
        std::function<int32_t()> fnCall;
        const char* szExport;
        const char* szLine;  // what the ERROR line begins with
    };
    const std::vector<Case> cases = {
        {"publish to an empty topic", [&] { return Quorvane_publish("", 1, szPayload, 1); }, "Quorvane_publish",
         "topic is empty"},
        {"publish to a + filter", [&] { return Quorvane_publish("/a/+/b", 1, szPayload, 1); }, "Quorvane_publish",
         "topic holds a wildcard"},
        {"publish to a # filter", [&] { return Quorvane_publish("/a/#", 1, szPayload, 0); }, "Quorvane_publish",
         "topic holds a wildcard"},
        {"publish a negative length", [&] { return Quorvane_publish("/a", -1, szPayload, 1); }, "Quorvane_publish",
         "payload length is negative"},
        {"publish a null payload with a length", [] { return Quorvane_publish("/a", 5, nullptr, 1); },
         "Quorvane_publish", "payload is null"},
        {"subscribe to an empty topic", [] { return Quorvane_subscribe("", 1); }, "Quorvane_subscribe",
         "topic is empty"},
        {"unsubscribe from an empty topic", [] { return Quorvane_unsubscribe(""); }, "Quorvane_unsubscribe",
         "topic is empty"},
    };
    for (const Case& c : cases) {
        const size_t nCaseMark = Log().Mark();
        EXPECT_EQ(c.fnCall(), QUORVANE_E_NULL_ARGUMENT) << c.szName;
        size_t nLines = 0;
        for (const LogLine& line : Log().LinesSince(nCaseMark)) {
            // rfind with position 0 only matches at the start, so this tests the beginning of the
            // message and leaves the rest of its wording open.
            if (line.strSeverity == "ERROR" && line.strFunction == c.szExport && line.strMessage.rfind(c.szLine, 0) == 0) {
                ++nLines;
            }
        }
        EXPECT_EQ(nLines, 1u) << c.szName << "\n" << Log().Dump();
    }
    // Nothing reached the broker, and the connection is still there to use.
    ASSERT_EQ(Quorvane_publish("/a", 1, szPayload, 0), QUORVANE_OK);
    ASSERT_TRUE(WaitUntil([&] { return fake.PublishesReceived() == 1; }, std::chrono::seconds(10)));
    // Covers the refused subscribe, which the publish count would not show.
    EXPECT_EQ(fake.SubscribesReceived(), 0);
}

TEST_F(MqttPublishing, ArrivingTopicWithANulByteIsAcknowledgedButNotDelivered) {
    FakeBroker fake;
    Connect(fake.Uri());
    // The fake needs a connected client before it can send anything to it.
    ASSERT_TRUE(WaitUntil([&] { return fake.ClientConnected(); }, std::chrono::seconds(10)));
    // The length 2 keeps the NUL and the x, which a plain literal would lose. The last argument is
    // the packet id that the PUBACK must carry, 7 here and 8 for the second message.
    fake.SendPublish(kPublicTopic + std::string("\0x", 2), "hidden", 1, 7);
    ASSERT_TRUE(fake.WaitForPubAck(7)) << Log().Dump();
    fake.SendPublish(kPublicTopic, "shown", 1, 8);
    ASSERT_TRUE(fake.WaitForPubAck(8));
    // "hidden" was acknowledged before "shown" was sent, so waiting for "shown" and finding a
    // count of 1 shows that the first message was not delivered.
    ASSERT_TRUE(app.messages.WaitForPayload("shown"));
    EXPECT_EQ(app.messages.Count(), 1u);
    // The logged name stops before the NUL, while topicLen counts the whole topic: 11 bytes of
    // kPublicTopic plus the NUL and the x make 13.
    EXPECT_TRUE(Log().Has("ERROR", "CMQTTClientWrapper::on_messageArrived",
                          "messageArrived topicName = [" + kPublicTopic +
                              "], topicLen = 13 holds a NUL byte: acknowledged, not delivered"))
        << Log().Dump();
}
