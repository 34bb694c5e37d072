// The connection shortcuts end to end: registration through the HTTPS test platform, then
// Quorvane_connect_ex, the public topic, Quorvane_disconnect, Quorvane_disconnect_ex and the
// connection state, against a real mosquitto broker over TLS.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "PlatformServer.h"
#include "SdkContext.h"
#include "TestPki.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

const std::string kPublicTopic = std::string("/") + kTestAppKey + "/5";
constexpr const char* kClientId = "qv-registered-client";

class MqttShortcuts : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::Instance();
        UseTestCaBundle();
        broker = std::make_unique<MosquittoBroker>();
        platform = std::make_unique<PlatformServer>();
        // The platform hands out the broker's TLS listener.
        platform->ScriptRegistration(kClientId, "mqtts://127.0.0.1:" + std::to_string(broker->TlsPort()));
        ASSERT_EQ(Quorvane_init_ex(platform->BaseUrl().c_str(), platform->BaseUrl().c_str()), QUORVANE_OK);
    }
    void TearDown() override {
        Quorvane_disconnect_ex();
        Quorvane_finish();
    }
    LogCapture& Log() { return LogCapture::Instance(); }

    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<PlatformServer> platform;
    AppCallbacks app;
};

}  // namespace

TEST_F(MqttShortcuts, RegisteredApplicationReceivesItsPublicMessages) {
    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK) << Log().Dump();
    ClientCallbacks callbacks = app.Record();
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << Log().Dump() << broker->Output();
    EXPECT_TRUE(broker->WaitForOutput({std::string("as ") + kClientId}));  // the platform's identifier
    ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);
    EXPECT_EQ(ConnectionByte(), 0);

    PeerClient peer(broker->PlainUri(), "qv-peer", kTestAppKey, kTestAppSecret);
    ASSERT_EQ(peer.Publish(kPublicTopic, "push one", 1), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(app.messages.WaitForPayload("push one"));
    EXPECT_EQ(app.messages.Messages()[0].strTopic, kPublicTopic);

    // disconnect keeps the client and its callbacks: connecting again resumes the session.
    ASSERT_EQ(Quorvane_disconnect(), QUORVANE_OK);
    EXPECT_EQ(ConnectionByte(), 1);
    ASSERT_EQ(peer.Publish(kPublicTopic, "push two", 1), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK);
    EXPECT_EQ(ConnectionByte(), 0);
    ASSERT_TRUE(app.messages.WaitForPayload("push two"));

    // disconnect_ex ends it all: no client, and nothing reaches the callbacks any more.
    ASSERT_EQ(Quorvane_disconnect_ex(), QUORVANE_OK);
    EXPECT_EQ(ConnectionByte(), -1);
    EXPECT_EQ(Quorvane_subscribePublic(), QUORVANE_E_NO_CLIENT);
    EXPECT_EQ(app.ConnectionLostCount(), 0);
}

TEST_F(MqttShortcuts, RefusedConnectExLeavesNoClient) {
    // The platform does not check the secret; the broker does.
    ASSERT_EQ(Quorvane_register(kTestAppKey, "not-the-secret"), QUORVANE_OK) << Log().Dump();
    ClientCallbacks callbacks = app.Record();
    EXPECT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_E_MQTT_BASE + 5);  // not authorised
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_connect", "connect failed, rc = 5")) << Log().Dump();
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_connect_ex", "Quorvane Connect Failed! rc = 20005"));
    EXPECT_EQ(ConnectionByte(), -1);
    EXPECT_FALSE(Log().AnyLineContains("not-the-secret"));
}

TEST_F(MqttShortcuts, ConnectExBeforeRegistration) {
    ClientCallbacks callbacks = app.Record();
    EXPECT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_E_NOT_REGISTERED);
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_create", "ClientId is empty"));
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_connect_ex", "Quorvane Create Failed! rc = 10003"));
    EXPECT_EQ(ConnectionByte(), -1);
}

TEST_F(MqttShortcuts, NullRecordIsRefusedBeforeAnythingIsCreated) {
    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK) << Log().Dump();
    EXPECT_EQ(Quorvane_connect_ex(nullptr), QUORVANE_E_NULL_ARGUMENT);
    EXPECT_EQ(ConnectionByte(), -1);
    EXPECT_FALSE(Log().AnyLineContains("Quorvane Create")) << Log().Dump();
}

TEST_F(MqttShortcuts, DisconnectExWithoutClient) {
    EXPECT_EQ(Quorvane_disconnect_ex(), QUORVANE_E_NO_CLIENT);
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_disconnect_ex", "Quorvane Disconnect Failed! rc = 10004"))
        << Log().Dump();
    EXPECT_EQ(Quorvane_disconnect(), QUORVANE_E_NO_CLIENT);
}
