// Sessions the broker lost or kept, and the QoS it grants: the library subscribes again what
// was subscribed through it when the broker reports no session, and says when it granted less.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ChannelTest.h"
#include "FakeBroker.h"
#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

// Spelled out here rather than taken from the library, so a peer's message to it reaches the
// client only if Quorvane_subscribePublic builds the same text.
const std::string kPublicTopic = std::string("/") + kTestAppKey + "/5";
const std::string kTicket = "T-99";
// The ticket handed to Quorvane_subscribePrivate is the last level, so a key K would give
// /K/ticket/T-99.
const std::string kPrivateTopic = std::string("/") + kTestAppKey + "/ticket/" + kTicket;

// The QoS in the line is how a test sees which QoS was remembered: AgainLine("/a", 1) ends in
// "subscribing /a again with QoS 1".
std::string AgainLine(const std::string& strTopic, int nQos) {
    return "broker holds no session: subscribing " + strTopic + " again with QoS " + std::to_string(nQos);
}

// Each test connects the library to a broker, changes what that broker holds or grants, and reads
// the effect from return codes, log lines and the messages a peer gets through.
class MqttSessions : public ChannelTest {
protected:
    // Stops and starts the broker, once the loss has been seen.
    void RestartBroker(MosquittoBroker& broker) {
        // Read before the stop, because the loss may be reported at any moment after it. With 0
        // losses so far the wait is for 1; a count read too late could already be 1 and the wait
        // would be for a second loss that does not come.
        const int nLost = app.ConnectionLostCount();
        broker.Stop();
        // A connect on a client that still counts as connected does nothing, so the loss has to be
        // seen before a test connects again.
        ASSERT_TRUE(app.WaitForConnectionLost(nLost + 1));
        broker.Start();
    }
    // Matches only the fixed start of the line, so a topic that should not have been subscribed
    // again raises the count even when the checks for the expected topics pass.
    size_t AgainLines() const {
        size_t nCount = 0;
        for (const LogLine& line : LogCapture::Instance().LinesSince(nMark)) {
            if (line.strMessage.find("broker holds no session") != std::string::npos) ++nCount;
        }
        return nCount;
    }
};

}  // namespace

// Six subscribe calls and one unsubscribe leave four topics: /own/+ was given twice and counts
// once, with QoS 0, and /dropped is gone.
TEST_F(MqttSessions, RestartWithoutPersistenceSubscribesEverythingAgain) {
    MosquittoBroker broker(false);
    Connect(broker.PlainUri());
    ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribePrivate(kTicket.c_str()), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribe("/own/+", 1), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribe("/own/+", 0), QUORVANE_OK);  // the later QoS counts
    ASSERT_EQ(Quorvane_subscribe("/dropped", 1), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribe("/sentinel", 1), QUORVANE_OK);
    ASSERT_EQ(Quorvane_unsubscribe("/dropped"), QUORVANE_OK);

    RestartBroker(broker);
    // The topics are subscribed again inside this call, so its log lines can be counted as soon as
    // it returns.
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK) << Log().Dump();
    // One line per remembered topic, in the order of subscription.
    const std::vector<std::pair<std::string, int>> expected = {
        {kPublicTopic, 2}, {kPrivateTopic, 2}, {"/own/+", 0}, {"/sentinel", 1}};
    EXPECT_EQ(AgainLines(), expected.size()) << Log().Dump();
    for (const auto& topic : expected) {
        EXPECT_EQ(Log().Count("INFO", "Quorvane_connect", AgainLine(topic.first, topic.second)), 1u) << topic.first;
    }

    // Created after the restart, since stopping the broker would have cut this connection too.
    PeerClient peer(broker.PlainUri(), "qv-peer", kTestAppKey, kTestAppSecret);
    for (const std::string& strTopic : {kPublicTopic, kPrivateTopic, std::string("/own/x"), std::string("/dropped")}) {
        ASSERT_EQ(peer.Publish(strTopic, "after restart on " + strTopic, 1), MQTTCLIENT_SUCCESS);
    }
    // Published last, so that its arrival ends the wait: by then a message on /dropped would have
    // had its turn, and no fixed sleep is needed to show that none came.
    ASSERT_EQ(peer.Publish("/sentinel", "sentinel", 1), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(app.messages.WaitForPayload("sentinel")) << Log().Dump();
    std::vector<std::string> topics;
    for (const ReceivedMessage& message : app.messages.Messages()) topics.push_back(message.strTopic);
    // Comparing the whole list also catches a message delivered twice and one on /dropped.
    EXPECT_EQ(topics, (std::vector<std::string>{kPublicTopic, kPrivateTopic, "/own/x", "/sentinel"}));

    // Destroying the client forgets them all: a new one has nothing to subscribe again.
    ASSERT_EQ(Quorvane_disconnect_ex(), QUORVANE_OK);
    // The lines of the first reconnect still count, so the baseline is 4 here and not 0.
    const size_t nLinesBefore = AgainLines();
    // The restart makes the broker forget its sessions; with one still held, the absence of new
    // lines would prove nothing. RestartBroker does not fit, as it waits for a loss and no client
    // is left to report one.
    broker.Stop();
    broker.Start();
    ClientCallbacks callbacks = app.Record();
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK);
    EXPECT_EQ(AgainLines(), nLinesBefore);
}

TEST_F(MqttSessions, SessionKeptByTheBrokerSendsNothingAgain) {
    MosquittoBroker broker(true);
    Connect(broker.PlainUri());
    ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);
    RestartBroker(broker);
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK) << Log().Dump();
    EXPECT_EQ(AgainLines(), 0u) << Log().Dump();
    PeerClient peer(broker.PlainUri(), "qv-peer", kTestAppKey, kTestAppSecret);
    ASSERT_EQ(peer.Publish(kPublicTopic, "kept", 1), MQTTCLIENT_SUCCESS);
    // No line in the log could also mean that the subscription was lost unnoticed; the delivery
    // shows that the broker still holds it.
    EXPECT_TRUE(app.messages.WaitForPayload("kept"));
}

TEST_F(MqttSessions, FailedSubscriptionAgainIsReturnedAndTheRestStillTried) {
    FakeBroker fake;  // keeps no session: every connect is answered "no session present"
    Connect(fake.Uri());
    ASSERT_EQ(Quorvane_subscribe("/a", 1), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribe("/b", 2), QUORVANE_OK);
    ASSERT_EQ(Quorvane_disconnect(), QUORVANE_OK);

    fake.RefuseSubscriptions(true);
    const int nSubscribesBefore = fake.SubscribesReceived();
    EXPECT_EQ(Quorvane_connect(), QUORVANE_E_MQTT_BASE + 128) << Log().Dump();
    EXPECT_EQ(fake.SubscribesReceived(), nSubscribesBefore + 2) << "both topics tried";
    EXPECT_EQ(Log().Count("ERROR", "CMQTTClientWrapper::subscribe", "Failed to start subscribe, return code 128"), 2u)
        << Log().Dump();
    EXPECT_EQ(ConnectionByte(), 0) << "the connection stays open";

    // Refused topics stay remembered: granted again, they come back at the next connect.
    fake.RefuseSubscriptions(false);
    ASSERT_EQ(Quorvane_disconnect(), QUORVANE_OK);
    EXPECT_EQ(Quorvane_connect(), QUORVANE_OK);
    EXPECT_EQ(Log().Count("INFO", "Quorvane_connect", AgainLine("/a", 1)), 2u);
}

TEST_F(MqttSessions, RefusedSubscriptionGives20128) {
    FakeBroker fake;
    Connect(fake.Uri());
    fake.RefuseSubscriptions(true);
    EXPECT_EQ(Quorvane_subscribe("/no", 1), QUORVANE_E_MQTT_BASE + 128);
    EXPECT_TRUE(Log().Has("ERROR", "CMQTTClientWrapper::subscribe", "Failed to start subscribe, return code 128"));
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_subscribe", "subscribe failed, rc = 128."));
    // Not remembered: the next connect (no session) sends nothing again.
    fake.RefuseSubscriptions(false);
    ASSERT_EQ(Quorvane_disconnect(), QUORVANE_OK);
    const int nSubscribesBefore = fake.SubscribesReceived();
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK);
    EXPECT_EQ(fake.SubscribesReceived(), nSubscribesBefore);
}

// mosquitto answers an invalid filter by closing the connection: the call fails with the
// MQTT library's -1, and the line after its own says that the broker closed the connection.
TEST_F(MqttSessions, SubscriptionTheBrokerAnswersByClosingSaysSo) {
    MosquittoBroker broker;
    Connect(broker.PlainUri());
    EXPECT_EQ(Quorvane_subscribe("/a/#/b", 1), QUORVANE_E_MQTT_BASE + 1);
    EXPECT_TRUE(Log().Has("ERROR", "CMQTTClientWrapper::subscribe", "Failed to start subscribe, return code -1"))
        << Log().Dump();
    EXPECT_TRUE(Log().Has("ERROR", "CMQTTClientWrapper::subscribe",
                          "the broker closed the connection in answer to the subscription to /a/#/b (a filter it "
                          "finds invalid, or one its permissions forbid)"))
        << Log().Dump();
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_subscribe", "subscribe failed, rc = -1."));
}

// A subscription on a connection that was already down is not blamed on the broker.
TEST_F(MqttSessions, SubscriptionWithoutAConnectionBlamesNoBroker) {
    MosquittoBroker broker;
    Connect(broker.PlainUri());
    ASSERT_EQ(Quorvane_disconnect(), QUORVANE_OK);
    // Some MQTT error is required, but which one is left open.
    EXPECT_GT(Quorvane_subscribe("/a", 1), QUORVANE_E_MQTT_BASE);
    EXPECT_FALSE(Log().AnyLineContains("the broker closed the connection")) << Log().Dump();
}

TEST_F(MqttSessions, LowerGrantedQosIsReported) {
    MosquittoBroker broker(false, kTestAppKey, kTestAppSecret, 1);  // max_qos 1
    Connect(broker.PlainUri());
    struct Case {
        const char* szTopic;
        int nQos;
        int nGranted;  // by a broker whose max_qos is 1
    };
    for (const Case& c : {Case{"/g2", 2, 1}, Case{"/g1", 1, 1}, Case{"/g0", 0, 0}}) {
        EXPECT_EQ(Quorvane_subscribe(c.szTopic, c.nQos), QUORVANE_OK) << c.szTopic;
        // Every line about this topic's grant, whatever QoS it names.
        const std::string strAbout = std::string("subscribed ") + c.szTopic + " with QoS ";
        size_t nLines = 0;
        for (const LogLine& line : Log().Lines()) {
            if (line.strFunction == "CMQTTClientWrapper::subscribe" && line.strMessage.rfind(strAbout, 0) == 0) ++nLines;
        }
        if (c.nGranted < c.nQos) {
            EXPECT_EQ(nLines, 1u) << c.szTopic << Log().Dump();
            EXPECT_TRUE(Log().Has("INFO", "CMQTTClientWrapper::subscribe",
                                  strAbout + std::to_string(c.nQos) + ", granted QoS " + std::to_string(c.nGranted)))
                << c.szTopic << Log().Dump();
        } else {
            EXPECT_EQ(nLines, 0u) << c.szTopic << ": a grant of what was asked writes no line\n" << Log().Dump();
        }
    }
    EXPECT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);
    EXPECT_TRUE(Log().Has("INFO", "CMQTTClientWrapper::subscribe",
                          "subscribed " + kPublicTopic + " with QoS 2, granted QoS 1"));
    // The call succeeded: no ERROR line for the lower grant.
    EXPECT_FALSE(Log().Has("ERROR", "CMQTTClientWrapper::subscribe", "granted QoS 1")) << Log().Dump();

    PeerClient peer(broker.PlainUri(), "qv-peer", kTestAppKey, kTestAppSecret);
    ASSERT_EQ(peer.Publish("/g2", "granted one", 1), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(app.messages.WaitForPayload("granted one"));
    EXPECT_EQ(app.messages.Messages()[0].nQos, 1);
}
