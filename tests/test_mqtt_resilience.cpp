// The message channel under stress: the broker going away and coming back, and callbacks
// changed from the application's thread (or from inside a callback) while messages stream in.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

const std::string kPublicTopic = std::string("/") + kTestAppKey + "/5";

class MqttResilience : public ::testing::Test {
protected:
    void StartBroker(bool bPersistent) {
        LogCapture::Instance();
        AllowPlaintextBroker();
        broker = std::make_unique<MosquittoBroker>(bPersistent);
        SetRegistration(broker->PlainUri());
    }
    void TearDown() override {
        if (thrPublisher.joinable()) thrPublisher.join();
        Quorvane_disconnect_ex();
        Quorvane_destroy();
        peer.reset();
    }
    void ConnectPeer() { peer = std::make_unique<PeerClient>(broker->PlainUri(), "qv-peer", kTestAppKey, kTestAppSecret); }
    // Publishes "m0" .. "m<n-1>" at QoS 0 on a thread of its own.
    void StartStream(const std::string& strTopic, int nCount) {
        thrPublisher = std::thread([this, strTopic, nCount] {
            for (int i = 0; i < nCount; ++i) {
                if (peer->Publish(strTopic, "m" + std::to_string(i), 0) != MQTTCLIENT_SUCCESS) {
                    nPublishFailures.fetch_add(1);
                }
            }
        });
    }
    void EndStream() {
        if (thrPublisher.joinable()) thrPublisher.join();
        EXPECT_EQ(nPublishFailures.load(), 0);
    }
    LogCapture& Log() { return LogCapture::Instance(); }

    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<PeerClient> peer;
    std::thread thrPublisher;
    std::atomic<int> nPublishFailures{0};
};

// A message callback that records, and counts every call that begins after the application
// was told that the callback had been replaced.
struct WatchedCallback {
    MessageLog log;
    std::atomic<bool> bReplaced{false};
    std::atomic<int> nCallsAfterReplacement{0};

    static void OnMessage(void* pContext, char* szTopic, void* pPayload, int32_t nPayloadLen, int32_t nQos) {
        auto* pSelf = static_cast<WatchedCallback*>(pContext);
        if (pSelf->bReplaced.load()) pSelf->nCallsAfterReplacement.fetch_add(1);
        pSelf->log.Add({szTopic, std::string(static_cast<const char*>(pPayload), static_cast<size_t>(nPayloadLen)), nQos});
    }
};

}  // namespace

TEST_F(MqttResilience, BrokerStoppedThenBackDeliversWhatWasQueued) {
    StartBroker(true);  // the session's subscription survives the broker's restart
    AppCallbacks app;
    ChannelGuard channel;
    ClientCallbacks callbacks = app.Record();
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << broker->Output();
    ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);

    broker->Stop();
    ASSERT_TRUE(app.WaitForConnectionLost()) << Log().Dump();
    EXPECT_TRUE(app.LastCauseWasNull());
    EXPECT_TRUE(Log().Has("INFO", "CMQTTClientWrapper::on_connectionLost", "connectionLost cause: (none)"))
        << Log().Dump();
    EXPECT_EQ(ConnectionByte(), 1);

    // Back, and a QoS 1 message for the session while the client is still away.
    broker->Start();
    ConnectPeer();
    ASSERT_EQ(peer->Publish(kPublicTopic, "queued while away", 1), MQTTCLIENT_SUCCESS);
    EXPECT_EQ(app.messages.Count(), 0u);

    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK) << Log().Dump();
    ASSERT_TRUE(app.messages.WaitForPayload("queued while away")) << broker->Output();
    const ReceivedMessage message = app.messages.Messages()[0];
    EXPECT_EQ(message.strTopic, kPublicTopic);
    EXPECT_EQ(message.nQos, 1);
    EXPECT_EQ(app.ConnectionLostCount(), 1);
}

TEST_F(MqttResilience, CallbacksClearedWhileMessagesStreamIn) {
    StartBroker(false);
    ConnectPeer();
    WatchedCallback first;
    AppCallbacks second;
    ChannelGuard channel;
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_setCallbacks(&first, nullptr, &WatchedCallback::OnMessage), QUORVANE_OK);
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribe("/stream", 0), QUORVANE_OK);

    StartStream("/stream", 3000);
    ASSERT_TRUE(first.log.WaitForCount(50)) << "the stream did not reach the callback";

    // Cleared mid-stream: once the call has returned, nothing more reaches the callback.
    ASSERT_EQ(Quorvane_setCallbacks(nullptr, nullptr, nullptr), QUORVANE_OK);
    first.bReplaced = true;
    const size_t nCallsWhenCleared = first.log.Count();
    EndStream();

    // The rest of the stream goes to the next callbacks; once the sentinel published after
    // it has arrived there, nothing is left to reach the cleared one.
    ASSERT_EQ(Quorvane_setCallbacks(&second, &AppCallbacks::OnConnectionLost, &AppCallbacks::OnMessage), QUORVANE_OK);
    ASSERT_EQ(peer->Publish("/stream", "sentinel", 1), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(second.messages.WaitForPayload("sentinel"));
    EXPECT_EQ(first.nCallsAfterReplacement.load(), 0);
    EXPECT_EQ(first.log.Count(), nCallsWhenCleared);
    EXPECT_EQ(second.messages.Messages().back().strPayload, "sentinel");
}

TEST_F(MqttResilience, CallbackReplacesItselfFromInside) {
    StartBroker(false);
    ConnectPeer();
    AppCallbacks second;
    struct SelfReplacing {
        AppCallbacks* pNext;
        std::atomic<int> nCalls{0};
        static void OnMessage(void* pContext, char*, void*, int32_t, int32_t) {
            auto* pSelf = static_cast<SelfReplacing*>(pContext);
            // The fifth message hands over; a call in progress may change the callbacks.
            if (pSelf->nCalls.fetch_add(1) + 1 == 5) {
                Quorvane_setCallbacks(pSelf->pNext, &AppCallbacks::OnConnectionLost, &AppCallbacks::OnMessage);
            }
        }
    } first{&second};
    ChannelGuard channel;
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_setCallbacks(&first, nullptr, &SelfReplacing::OnMessage), QUORVANE_OK);
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribe("/handover", 1), QUORVANE_OK);

    for (int i = 0; i < 10; ++i) ASSERT_EQ(peer->Publish("/handover", "h" + std::to_string(i), 1), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(second.messages.WaitForCount(5)) << second.messages.Count();
    EXPECT_EQ(first.nCalls.load(), 5);
    EXPECT_EQ(second.messages.Messages()[0].strPayload, "h5");
}

TEST_F(MqttResilience, CallbackMayAskForTheConnectionState) {
    StartBroker(false);
    ConnectPeer();
    struct Asking {
        std::atomic<int> nState{-1};
        MessageLog log;
        static void OnMessage(void* pContext, char* szTopic, void*, int32_t, int32_t nQos) {
            auto* pSelf = static_cast<Asking*>(pContext);
            unsigned char bDisconnected = 0xAA;
            if (Quorvane_isConnected(&bDisconnected) == QUORVANE_OK) pSelf->nState = bDisconnected;
            pSelf->log.Add({szTopic, "", nQos});
        }
    } asking;
    ChannelGuard channel;
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_setCallbacks(&asking, nullptr, &Asking::OnMessage), QUORVANE_OK);
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribe("/ask", 1), QUORVANE_OK);
    ASSERT_EQ(peer->Publish("/ask", "x", 1), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(asking.log.WaitForCount(1));
    EXPECT_EQ(asking.nState.load(), 0);
}
