// Quorvane_connect on a client that is connected keeps that connection: it returns 0 with
// one INFO line and opens nothing, so no socket, TLS session or thread is left behind. Also
// when the application's thread connects while a connection-lost callback reconnects, as an
// application that reconnects from both places does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "TestProcess.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

constexpr const char* kClientId = "qv-twice-client";
constexpr const char* kAlreadyConnected = "already connected: nothing to do";

// The application: its connection-lost callback reconnects until it succeeds.
struct Reconnector {
    std::atomic<int> nLost{0};
    std::atomic<int> nReconnects{0};
    std::atomic<bool> bStop{false};

    static void OnLost(void* pContext, char* /*szCause*/) {
        auto* pSelf = static_cast<Reconnector*>(pContext);
        ++pSelf->nLost;
        int32_t rc = 0;
        while ((rc = Quorvane_connect()) != QUORVANE_OK && rc != QUORVANE_E_NO_CLIENT && !pSelf->bStop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (rc == QUORVANE_OK) ++pSelf->nReconnects;
    }
    static void OnMessage(void*, char*, void*, int32_t, int32_t) {}
};

class SecondConnect : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::Instance();
        UseTestCaBundle();
        SetRegistration(broker.TlsUri(), kClientId);
    }
    void TearDown() override {
        reconnector.bStop = true;
        Quorvane_disconnect_ex();
        Quorvane_destroy();
    }
    void ConnectWithReconnector() {
        const ClientCallbacks callbacks = {&reconnector, &Reconnector::OnLost, &Reconnector::OnMessage};
        ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << LogCapture::Instance().Dump();
    }
    // Another client taking over the library's client identifier: the broker drops the
    // library's connection, whose lost callback then takes it back.
    void TakeOverClientId() {
        const pid_t nPid = Spawn({"/usr/bin/mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(broker.PlainPort()),
                                  "-u", kTestAppKey, "-P", kTestAppSecret, "-i", kClientId, "-t", "/twice/kick", "-m",
                                  "x"},
                                 dir.Path() + "/kick.log");
        int nStatus = 0;
        if (!WaitForExit(nPid, std::chrono::seconds(10), &nStatus)) EndProcess(nPid);
    }
    // Until connected, with no callback running and the counts back at the baseline.
    bool SettlesAt(size_t nFds, size_t nThreads, int nLostSeen) {
        return WaitUntil(
            [&] {
                return Connected() && reconnector.nLost == nLostSeen && reconnector.nReconnects == nLostSeen &&
                       OpenDescriptorCount() == nFds && ThreadCount() == nThreads;
            },
            std::chrono::seconds(20), std::chrono::milliseconds(50));
    }

    TempDir dir{"quorvane-twice"};
    MosquittoBroker broker;
    Reconnector reconnector;
};

size_t CountInLog(const std::string& strText) {
    size_t nCount = 0;
    for (const LogLine& line : LogCapture::Instance().Lines()) {
        if (line.strMessage.find(strText) != std::string::npos) ++nCount;
    }
    return nCount;
}

}  // namespace

TEST_F(SecondConnect, HundredConnectsOnAConnectedClientOpenNothing) {
    ConnectWithReconnector();
    const size_t nFds = OpenDescriptorCount();
    const size_t nThreads = ThreadCount();
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Quorvane_connect(), QUORVANE_OK) << "connect " << i;
    EXPECT_EQ(OpenDescriptorCount(), nFds);
    EXPECT_EQ(ThreadCount(), nThreads);
    EXPECT_EQ(LogCapture::Instance().Count("INFO", "Quorvane_connect", kAlreadyConnected), 100u);
    EXPECT_TRUE(Connected());
    // One connection, one CONNECT: the broker saw the client connect once.
    EXPECT_EQ(reconnector.nLost, 0);
    size_t nConnects = 0;
    const std::string strOutput = broker.Output();
    for (size_t nAt = 0; (nAt = strOutput.find("New client connected", nAt)) != std::string::npos; ++nAt) ++nConnects;
    EXPECT_EQ(nConnects, 1u) << strOutput;
}

// The application's thread connects in a loop while another client keeps taking the
// identifier, and the lost callback reconnects each time on its own thread.
TEST_F(SecondConnect, ApplicationAndLostCallbackReconnectingTogetherLeaveNothingBehind) {
    ConnectWithReconnector();
    const size_t nFds = OpenDescriptorCount();
    const size_t nThreads = ThreadCount();
    constexpr int kKicks = 5;
    std::atomic<bool> bDone{false};
    std::thread thrApp([&] {
        for (int i = 0; i < 100 || !bDone; ++i) {
            const int32_t rc = Quorvane_connect();
            // While the broker is taking the identifier back and forth, a connect may be
            // refused; it is never anything but a broker's or the MQTT library's code.
            EXPECT_TRUE(rc == QUORVANE_OK || (rc > QUORVANE_E_MQTT_BASE && rc < QUORVANE_E_MQTT_BASE + 10000)) << rc;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    bool bKicked = true;
    for (int nKick = 1; nKick <= kKicks && bKicked; ++nKick) {
        // Each kick finds the library connected again, or it would take nothing over.
        bKicked = WaitUntil([&] { return Connected() && reconnector.nReconnects == nKick - 1; },
                            std::chrono::seconds(10));
        if (!bKicked) break;
        TakeOverClientId();
        bKicked = WaitUntil([&] { return reconnector.nLost >= nKick; }, std::chrono::seconds(10));
    }
    bDone = true;
    thrApp.join();
    ASSERT_TRUE(bKicked) << ReadFile(dir.Path() + "/kick.log") << broker.Output();
    ASSERT_TRUE(SettlesAt(nFds, nThreads, reconnector.nLost))
        << "descriptors " << OpenDescriptorCount() << " (were " << nFds << "), threads " << ThreadCount() << " (were " << nThreads
        << "), lost " << reconnector.nLost << ", reconnected " << reconnector.nReconnects;
    EXPECT_GT(CountInLog(kAlreadyConnected), 0u);
}
