// Calls made from inside the library's callbacks: which are refused there (and how), which
// keep working, and reconnecting from the connection-lost callback, against a real mosquitto.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "TestProcess.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

const std::string kPublicTopic = std::string("/") + kTestAppKey + "/5";
const unsigned char kPayload[] = {'p'};

struct InsideCall {
    const char* szExport;
    std::function<int32_t()> fnCall;
};

// What a callback saw when it made one call.
struct CallResult {
    std::string strExport;
    int32_t nCode = -1;
    std::chrono::milliseconds elapsed{0};
};

std::vector<CallResult> RunCalls(const std::vector<InsideCall>& calls) {
    std::vector<CallResult> results;
    for (const InsideCall& call : calls) {
        const auto start = std::chrono::steady_clock::now();
        const int32_t nCode = call.fnCall();
        results.push_back({call.szExport, nCode,
                           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)});
    }
    return results;
}

ClientCallbacks g_nullCallbacks{nullptr, nullptr, nullptr};

// Refused from both callbacks.
const std::vector<InsideCall>& RefusedEverywhere() {
    static const std::vector<InsideCall> calls = {
        {"Quorvane_create", [] { return Quorvane_create(); }},
        {"Quorvane_connect_ex", [] { return Quorvane_connect_ex(&g_nullCallbacks); }},
        {"Quorvane_disconnect_ex", [] { return Quorvane_disconnect_ex(); }},
        {"Quorvane_destroy", [] { return Quorvane_destroy(); }},
    };
    return calls;
}

// Refused from the message callback only.
const std::vector<InsideCall>& RefusedInMessageCallback() {
    static const std::vector<InsideCall> calls = [] {
        std::vector<InsideCall> all = RefusedEverywhere();
        const std::vector<InsideCall> more = {
            {"Quorvane_connect", [] { return Quorvane_connect(); }},
            {"Quorvane_disconnect", [] { return Quorvane_disconnect(); }},
            {"Quorvane_subscribe", [] { return Quorvane_subscribe("/x", 1); }},
            {"Quorvane_unsubscribe", [] { return Quorvane_unsubscribe("/x"); }},
            {"Quorvane_subscribePublic", [] { return Quorvane_subscribePublic(); }},
            {"Quorvane_unsubscribePublic", [] { return Quorvane_unsubscribePublic(); }},
            {"Quorvane_subscribePrivate", [] { return Quorvane_subscribePrivate("T"); }},
            {"Quorvane_unsubscribePrivate", [] { return Quorvane_unsubscribePrivate("T"); }},
        };
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }();
    return calls;
}

// Each refused call: 10005 at once, and one ERROR line under its own name about the callback.
void ExpectRefused(const std::vector<CallResult>& results, size_t nMark) {
    const std::vector<LogLine> lines = LogCapture::Instance().LinesSince(nMark);
    for (const CallResult& result : results) {
        EXPECT_EQ(result.nCode, QUORVANE_E_IN_CALLBACK) << result.strExport;
        EXPECT_LT(result.elapsed.count(), 1000) << result.strExport;
        size_t nLines = 0;
        for (const LogLine& line : lines) {
            if (line.strFunction == result.strExport && line.strSeverity == "ERROR" &&
                line.strMessage.find("callback") != std::string::npos) {
                ++nLines;
            }
        }
        EXPECT_EQ(nLines, 1u) << result.strExport << "\n" << LogCapture::Instance().Dump();
    }
}

// Signals from a callback thread to the test thread.
class Flag {
public:
    void Set() {
        {
            std::lock_guard<std::mutex> lock(mtx);
            bSet = true;
        }
        cv.notify_all();
    }
    bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, timeout, [this] { return bSet; });
    }

private:
    std::mutex mtx;
    std::condition_variable cv;
    bool bSet = false;
};

class MqttCallbacks : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::Instance();
        AllowPlaintextBroker();
    }
    void StartBroker(bool bPersistent = false) {
        broker = std::make_unique<MosquittoBroker>(bPersistent);
        SetRegistration(broker->PlainUri());
    }
    void TearDown() override {
        Quorvane_disconnect_ex();
        Quorvane_destroy();
        peer.reset();
    }
    void ConnectPeer() { peer = std::make_unique<PeerClient>(broker->PlainUri(), "qv-peer", kTestAppKey, kTestAppSecret); }
    LogCapture& Log() { return LogCapture::Instance(); }

    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<PeerClient> peer;
};

// The message callback of the first test: runs the table once, then the allowed calls, then
// records what arrives.
struct MessageSide {
    std::vector<CallResult> refused;
    std::vector<CallResult> allowed;
    std::atomic<bool> bDone{false};
    Flag done;
    MessageLog log;
    size_t nMark = 0;

    static void OnMessage(void* pContext, char* szTopic, void* pPayload, int32_t nPayloadLen, int32_t nQos) {
        auto* pSelf = static_cast<MessageSide*>(pContext);
        pSelf->log.Add({szTopic, std::string(static_cast<const char*>(pPayload), static_cast<size_t>(nPayloadLen)), nQos});
        if (pSelf->bDone.exchange(true)) return;
        pSelf->refused = RunCalls(RefusedInMessageCallback());
        unsigned char bDisconnected = 0xAA;
        pSelf->allowed = RunCalls({
            {"Quorvane_publish QoS 0", [] { return Quorvane_publish("/out/0", 1, kPayload, 0); }},
            {"Quorvane_publish QoS 1", [] { return Quorvane_publish("/out/1", 1, kPayload, 1); }},
            {"Quorvane_publish QoS 2", [] { return Quorvane_publish("/out/2", 1, kPayload, 2); }},
            {"Quorvane_isConnected", [&] { return bDisconnected == 0xAA ? Quorvane_isConnected(&bDisconnected) : -1; }},
            {"Quorvane_setCallbacks",
             [pSelf] { return Quorvane_setCallbacks(pSelf, nullptr, &MessageSide::OnMessage); }},
            {"Quorvane_free", [] {
                 Quorvane_free(nullptr);
                 return QUORVANE_OK;
             }},
        });
        if (bDisconnected != 0) pSelf->allowed.push_back({"connection byte", bDisconnected, {}});
        pSelf->done.Set();
    }
};

}  // namespace

TEST_F(MqttCallbacks, FromTheMessageCallback) {
    StartBroker();
    ConnectPeer();
    ASSERT_EQ(peer->Subscribe("/out/#", 2), MQTTCLIENT_SUCCESS);
    MessageSide side;
    ChannelGuard channel;  // ends the channel before side goes
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_setCallbacks(&side, nullptr, &MessageSide::OnMessage), QUORVANE_OK);
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribe("/x", 1), QUORVANE_OK);
    const size_t nMark = Log().Mark();

    ASSERT_EQ(peer->Publish(kPublicTopic, "first", 1), MQTTCLIENT_SUCCESS);
    ASSERT_TRUE(side.done.Wait()) << Log().Dump();
    ExpectRefused(side.refused, nMark);
    for (const CallResult& result : side.allowed) EXPECT_EQ(result.nCode, QUORVANE_OK) << result.strExport;
    EXPECT_TRUE(peer->Received().WaitForCount(3)) << peer->Received().Count();

    // Nothing was changed: still connected, both subscriptions still deliver.
    EXPECT_EQ(ConnectionByte(), 0);
    ASSERT_EQ(peer->Publish(kPublicTopic, "second", 1), MQTTCLIENT_SUCCESS);
    ASSERT_EQ(peer->Publish("/x", "third", 2), MQTTCLIENT_SUCCESS);
    EXPECT_TRUE(side.log.WaitForPayload("third")) << Log().Dump();
    EXPECT_EQ(side.log.Count(), 3u);
}

namespace {

// The connection-lost callback of the next tests: runs the refused table on the first loss,
// then reconnects in a bounded loop while the broker is away, subscribes and publishes.
struct LostSide {
    std::vector<CallResult> refused;
    std::atomic<int> nLosses{0};
    std::atomic<int> nReconnects{0};
    std::atomic<int> nConnectFailures{0};
    std::atomic<int32_t> nSubscribeCode{-1};
    std::atomic<int32_t> nPublishCode{-1};
    std::atomic<int32_t> nUnsubscribeCode{-1};
    std::mutex mtx;
    std::condition_variable cv;
    MessageLog log;
    Flag* pGate = nullptr;  // when set, waited for before reconnecting

    static void OnLost(void* pContext, char* /*szCause*/) {
        auto* pSelf = static_cast<LostSide*>(pContext);
        if (pSelf->nLosses.fetch_add(1) == 0) pSelf->refused = RunCalls(RefusedEverywhere());
        if (pSelf->pGate != nullptr) pSelf->pGate->Wait();
        // Reconnect until the broker is back (bounded: the test restarts it within seconds).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        int32_t nCode = Quorvane_connect();
        while (nCode != QUORVANE_OK && nCode != QUORVANE_E_NO_CLIENT && std::chrono::steady_clock::now() < deadline) {
            pSelf->nConnectFailures.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            nCode = Quorvane_connect();
        }
        if (nCode == QUORVANE_OK) {
            pSelf->nSubscribeCode = Quorvane_subscribe("/lost/extra", 1);
            pSelf->nUnsubscribeCode = Quorvane_unsubscribe("/lost/gone");
            const std::string strPayload = "reconnected " + std::to_string(pSelf->nLosses.load());
            pSelf->nPublishCode =
                Quorvane_publish("/lost/hello", static_cast<int32_t>(strPayload.size()), strPayload.data(), 1);
        }
        {
            std::lock_guard<std::mutex> lock(pSelf->mtx);
            if (nCode == QUORVANE_OK) pSelf->nReconnects.fetch_add(1);
        }
        pSelf->cv.notify_all();
    }
    static void OnMessage(void* pContext, char* szTopic, void* pPayload, int32_t nPayloadLen, int32_t nQos) {
        auto* pSelf = static_cast<LostSide*>(pContext);
        pSelf->log.Add({szTopic, std::string(static_cast<const char*>(pPayload), static_cast<size_t>(nPayloadLen)), nQos});
    }
    bool WaitForReconnects(int nCount) {
        std::unique_lock<std::mutex> lock(mtx);
        return cv.wait_for(lock, std::chrono::seconds(60), [&] { return nReconnects.load() >= nCount; });
    }
};

}  // namespace

TEST_F(MqttCallbacks, ReconnectFromTheConnectionLostCallbackAcrossRestarts) {
    // Without persistence every restart loses the session: the library subscribes again.
    StartBroker(false);
    LostSide side;
    ChannelGuard channel;  // ends the channel before side goes
    ClientCallbacks callbacks{&side, &LostSide::OnLost, &LostSide::OnMessage};
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << broker->Output();
    ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);
    const size_t nMark = Log().Mark();

    for (int nRestart = 1; nRestart <= 3; ++nRestart) {
        broker->Stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a few failed attempts
        broker->Start();
        ASSERT_TRUE(side.WaitForReconnects(nRestart)) << "restart " << nRestart << "\n" << Log().Dump();

        // From another process: the MQTT library's one receiving thread serves every client
        // of a process, and is not to be shared with a peer while the channel reconnects.
        const std::string strPush = "push after restart " + std::to_string(nRestart);
        const std::string strExtra = "extra after restart " + std::to_string(nRestart);
        ASSERT_TRUE(broker->PublishFromOutside(kPublicTopic, strPush, 1));
        ASSERT_TRUE(broker->PublishFromOutside("/lost/extra", strExtra, 1));
        EXPECT_TRUE(side.log.WaitForPayload(strPush)) << "restart " << nRestart << "\n" << Log().Dump();
        EXPECT_TRUE(side.log.WaitForPayload(strExtra)) << "restart " << nRestart;
        EXPECT_EQ(side.nSubscribeCode.load(), QUORVANE_OK);
        EXPECT_EQ(side.nUnsubscribeCode.load(), QUORVANE_OK);
        EXPECT_EQ(side.nPublishCode.load(), QUORVANE_OK);
    }
    EXPECT_EQ(side.nLosses.load(), 3);
    EXPECT_GT(side.nConnectFailures.load(), 0) << "the broker was away for a while each time";
    ExpectRefused(side.refused, nMark);
    EXPECT_EQ(Log().Count("INFO", "CMQTTClientWrapper::on_connectionLost", "connectionLost cause: (none)"), 3u);
}

TEST_F(MqttCallbacks, QueuedMessagesArriveWhileTheLostCallbackSubscribes) {
    // The broker keeps the session and queues for it while the client is away: after the
    // reconnect, the queued messages arrive while the connection-lost callback is still
    // subscribing, and their delivery must not wait for that callback.
    StartBroker(true);
    LostSide side;
    Flag queued;
    side.pGate = &queued;
    ChannelGuard channel;  // ends the channel before side goes
    ClientCallbacks callbacks{&side, &LostSide::OnLost, &LostSide::OnMessage};
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << broker->Output();
    ASSERT_EQ(Quorvane_subscribe("/queued", 1), QUORVANE_OK);

    broker->Stop();
    broker->Start();
    ASSERT_TRUE(WaitUntil([&] { return side.nLosses.load() == 1; }, std::chrono::seconds(20)));
    ConnectPeer();
    ASSERT_EQ(peer->PublishMany("/queued", "q", 500, 1), MQTTCLIENT_SUCCESS);
    queued.Set();

    ASSERT_TRUE(side.WaitForReconnects(1)) << Log().Dump();
    EXPECT_EQ(side.nSubscribeCode.load(), QUORVANE_OK) << Log().Dump();
    EXPECT_TRUE(side.log.WaitForCount(500)) << side.log.Count();
}
