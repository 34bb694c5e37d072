// Publishing in bulk and against a broker that never acknowledges, the arguments that are
// refused before anything is sent, and an arriving topic that holds a NUL byte.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChannelTest.h"
#include "FakeBroker.h"
#include "LogCapture.h"
#include "MQTTClientWrapper.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "TestProcess.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

const std::string kPublicTopic = std::string("/") + kTestAppKey + "/5";

using MqttPublishing = ChannelTest;

size_t DeliveriesCompleted() {
    size_t nCount = 0;
    for (const LogLine& line : LogCapture::Instance().Lines()) {
        if (line.strFunction == "CMQTTClientWrapper::on_deliveryComplete") ++nCount;
    }
    return nCount;
}

}  // namespace

TEST_F(MqttPublishing, ThousandsAtQos1And2AreAllAcknowledged) {
    MosquittoBroker broker;
    Connect(broker.PlainUri());
    PeerClient peer(broker.PlainUri(), "qv-peer", kTestAppKey, kTestAppSecret);
    ASSERT_EQ(peer.Subscribe("/bulk/#", 1), MQTTCLIENT_SUCCESS);

    constexpr int kCount = 2000;
    for (int nQos : {1, 2}) {
        const std::string strTopic = "/bulk/" + std::to_string(nQos);
        for (int i = 0; i < kCount; ++i) {
            const std::string strPayload = std::to_string(nQos) + ":" + std::to_string(i);
            ASSERT_EQ(Quorvane_publish(strTopic.c_str(), static_cast<int32_t>(strPayload.size()), strPayload.data(), nQos),
                      QUORVANE_OK)
                << strPayload;
        }
        if (nQos == 1) {
            // The QoS 1 ones reach the peer whole, once each, in the order published.
            ASSERT_TRUE(peer.Received().WaitForCount(kCount, std::chrono::seconds(30))) << peer.Received().Count();
            const std::vector<ReceivedMessage> received = peer.Received().Messages();
            for (int i = 0; i < kCount; ++i) EXPECT_EQ(received[static_cast<size_t>(i)].strPayload, "1:" + std::to_string(i));
        }
    }
    // Every one of them acknowledged by the broker (PUBACK, PUBCOMP). mosquitto 2.0 hands
    // only part of a QoS 2 burst of this size on to a subscriber, so the peer is not asked.
    EXPECT_TRUE(WaitUntil([] { return DeliveriesCompleted() >= 2 * kCount; }, std::chrono::seconds(30)))
        << DeliveriesCompleted();
}

TEST_F(MqttPublishing, WindowThatStaysFullEndsThePublishAfterTenSeconds) {
    FakeBroker fake;  // answers CONNECT and PINGREQ, never a PUBLISH
    Connect(fake.Uri());
    const char szPayload[] = "unacknowledged";
    for (int i = 0; i < kInFlightWindow; ++i) {
        ASSERT_EQ(Quorvane_publish("/silent", sizeof(szPayload) - 1, szPayload, 1 + i % 2), QUORVANE_OK) << i;
    }
    ASSERT_TRUE(WaitUntil([&] { return fake.PublishesReceived() == kInFlightWindow; }, std::chrono::seconds(10)))
        << fake.PublishesReceived();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Quorvane_publish("/silent", sizeof(szPayload) - 1, szPayload, 1), QUORVANE_E_PUBLISH_WINDOW_FULL);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(9500));
    EXPECT_LT(elapsed, std::chrono::seconds(15));
    EXPECT_TRUE(Log().Has("ERROR", "CMQTTClientWrapper::publish", "Failed to publish message, return code 10006"))
        << Log().Dump();
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_publish", "publish failed, rc = 10006"));
    EXPECT_EQ(fake.PublishesReceived(), kInFlightWindow) << "nothing more was sent";
    unsigned char bDisconnected = 0xAA;
    ASSERT_EQ(Quorvane_isConnected(&bDisconnected), QUORVANE_OK);
    EXPECT_EQ(bDisconnected, 0);

    // Once the connection is gone, a full window is no reason to wait: the MQTT library's
    // answer comes at once.
    fake.DropClient();
    ASSERT_TRUE(app.WaitForConnectionLost());
    const auto startLost = std::chrono::steady_clock::now();
    EXPECT_EQ(Quorvane_publish("/silent", sizeof(szPayload) - 1, szPayload, 1), QUORVANE_E_MQTT_BASE + 3);
    EXPECT_LT(std::chrono::steady_clock::now() - startLost, std::chrono::seconds(2));
}

TEST_F(MqttPublishing, ArgumentsTheBrokerWouldPunishAreRefused) {
    FakeBroker fake;
    Connect(fake.Uri());
    const char szPayload[] = "x";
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
            if (line.strSeverity == "ERROR" && line.strFunction == c.szExport && line.strMessage.rfind(c.szLine, 0) == 0) {
                ++nLines;
            }
        }
        EXPECT_EQ(nLines, 1u) << c.szName << "\n" << Log().Dump();
    }
    // Nothing reached the broker, and the connection is still there to use.
    ASSERT_EQ(Quorvane_publish("/a", 1, szPayload, 0), QUORVANE_OK);
    ASSERT_TRUE(WaitUntil([&] { return fake.PublishesReceived() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(fake.SubscribesReceived(), 0);
}

TEST_F(MqttPublishing, ArrivingTopicWithANulByteIsAcknowledgedButNotDelivered) {
    FakeBroker fake;
    Connect(fake.Uri());
    ASSERT_TRUE(WaitUntil([&] { return fake.ClientConnected(); }, std::chrono::seconds(10)));
    fake.SendPublish(kPublicTopic + std::string("\0x", 2), "hidden", 1, 7);
    ASSERT_TRUE(fake.WaitForPubAck(7)) << Log().Dump();
    fake.SendPublish(kPublicTopic, "shown", 1, 8);
    ASSERT_TRUE(fake.WaitForPubAck(8));
    ASSERT_TRUE(app.messages.WaitForPayload("shown"));
    EXPECT_EQ(app.messages.Count(), 1u);
    EXPECT_TRUE(Log().Has("ERROR", "CMQTTClientWrapper::on_messageArrived",
                          "messageArrived topicName = [" + kPublicTopic +
                              "], topicLen = 13 holds a NUL byte: acknowledged, not delivered"))
        << Log().Dump();
}
