// The whole life of the library, many times over in one process: init, register with the
// platform (HTTPS), connect to the broker, subscribe, publish to itself and receive
// it, disconnect_ex, finish. Whatever one cycle takes (descriptors, threads, memory) it
// must give back, so that an application that does this for days stays flat.
//
// The MQTT library runs one receiving thread for all its clients, which ends with the last
// of them: the first test has the library's client alone in the process, the second beside
// another client of the MQTT library.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "PlatformServer.h"
#include "TestPki.h"
#include "TestProcess.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORVANE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QUORVANE_TEST_SANITIZED 1
#endif
#endif

constexpr int kCycles = 200;
constexpr int kWarmUpCycles = 20;  // caches, the allocator's pools and the TLS library settle first
constexpr int kCyclesBesidePeer = 200;

// Resident memory in kB, from /proc/self/status.
long ResidentKb() {
    std::ifstream status("/proc/self/status");
    for (std::string strLine; std::getline(status, strLine);) {
        if (strLine.compare(0, 6, "VmRSS:") == 0) return std::stol(strLine.substr(6));
    }
    return -1;
}

struct Usage {
    size_t nDescriptors = 0;
    size_t nThreads = 0;
    long nResidentKb = 0;
};

Usage CurrentUsage() { return Usage{OpenDescriptorCount(), ThreadCount(), ResidentKb()}; }

// Threads and descriptors of a finished cycle may take a moment to go (the MQTT library's
// threads end on their own, the HTTPS server closes its side after the client): wait until
// they are back at the baseline, taken before the first cycle, or the time-out.
Usage SettledUsage(const Usage& baseline) {
    WaitUntil([&] { return ThreadCount() <= baseline.nThreads && OpenDescriptorCount() <= baseline.nDescriptors; },
              std::chrono::seconds(5), std::chrono::milliseconds(50));
    return CurrentUsage();
}

class ChannelCycles : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::Instance();
        // The library opens the debugger output (the capture's file) with the first line it
        // writes and keeps it for the life of the process; this call's INFO line opens it
        // before any baseline is taken, and changes nothing (off is the default).
        ASSERT_EQ(Quorvane_setReconnect(0, 0), QUORVANE_OK);
        UseTestCaBundle();
        AllowPlaintextBroker();
        broker = std::make_unique<MosquittoBroker>();
        server = std::make_unique<PlatformServer>();
        server->ScriptRegistration("qv-cycle-client", broker->PlainUri());
        // The server accepts before its worker threads have all started (under ThreadSanitizer
        // visibly so); one request it answers means they run, before any baseline is taken.
        httplib::SSLClient client("127.0.0.1", server->Port());
        client.set_ca_cert_path(TestPki::Instance().strCaCert.c_str());
        client.enable_server_certificate_verification(true);
        client.set_connection_timeout(5);
        client.set_read_timeout(10);
        ASSERT_TRUE(client.Get("/")) << "the platform server did not answer";
        server->ClearRequests();
    }
    void TearDown() override {
        Quorvane_disconnect_ex();
        Quorvane_destroy();
    }

    // One whole cycle; a failing step fails the test.
    void Cycle(int nCycle) {
        SCOPED_TRACE("cycle " + std::to_string(nCycle));
        const std::string strUrl = server->BaseUrl();
        ASSERT_EQ(Quorvane_init_ex(strUrl.c_str(), strUrl.c_str()), QUORVANE_OK);
        ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK);
        AppCallbacks app;
        {
            ChannelGuard channel;  // ends the channel before app goes, also on a failure
            const ClientCallbacks callbacks = app.Record();
            ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << LogCapture::Instance().Dump();
            ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);
            const std::string strPayload = "cycle " + std::to_string(nCycle);
            const std::string strTopic = std::string("/") + kTestAppKey + "/5";
            ASSERT_EQ(Quorvane_publish(strTopic.c_str(), static_cast<int32_t>(strPayload.size()), strPayload.data(), 0),
                      QUORVANE_OK);
            ASSERT_TRUE(app.messages.WaitForPayload(strPayload));
            ASSERT_EQ(Quorvane_disconnect_ex(), QUORVANE_OK);
        }
        ASSERT_EQ(Quorvane_finish(), QUORVANE_OK);
        server->ClearRequests();
    }

    std::unique_ptr<MosquittoBroker> broker;
    std::unique_ptr<PlatformServer> server;
};

}  // namespace

TEST_F(ChannelCycles, TwoHundredWholeCyclesLeaveDescriptorsThreadsAndMemoryFlat) {
    // Descriptors and threads as they are before the library runs at all: every cycle must
    // give back all it took, so that not even the first cycle's can hide in the baseline.
    const Usage baseline = CurrentUsage();
    for (int i = 0; i < kWarmUpCycles; ++i) {
        Cycle(i);
        if (HasFatalFailure()) return;
    }
    // Memory from after the warm-up, once caches and the allocator's pools have grown.
    const Usage warm = SettledUsage(baseline);
    EXPECT_LE(warm.nDescriptors, baseline.nDescriptors) << "descriptors left open by the warm-up cycles";
    EXPECT_LE(warm.nThreads, baseline.nThreads) << "threads left running by the warm-up cycles";
    for (int i = kWarmUpCycles; i < kCycles; ++i) {
        Cycle(i);
        if (HasFatalFailure()) return;
    }
    const Usage after = SettledUsage(baseline);

    EXPECT_LE(after.nDescriptors, baseline.nDescriptors) << "descriptors left open by " << kCycles << " cycles";
    EXPECT_LE(after.nThreads, baseline.nThreads) << "threads left running";
#ifndef QUORVANE_TEST_SANITIZED
    // 180 cycles that each kept 10 kB would add 1.8 MB. Under the sanitizers the allocator
    // holds freed memory back on purpose (and LeakSanitizer checks for leaks at exit).
    EXPECT_LE(after.nResidentKb - warm.nResidentKb, 1536) << "resident memory grew (kB)";
#endif
    RecordProperty("descriptors", std::to_string(baseline.nDescriptors) + "->" + std::to_string(after.nDescriptors));
    RecordProperty("threads", std::to_string(baseline.nThreads) + "->" + std::to_string(after.nThreads));
    RecordProperty("resident_kb", std::to_string(warm.nResidentKb) + "->" + std::to_string(after.nResidentKb));
}

// The same cycles with a second MQTT client of the application's own alive in the process
// the whole time, subscribed to the library's topic too. The MQTT library's receiving thread
// then keeps running across the library's disconnects, and may still be finishing the
// library's last message while its client is destroyed.
TEST_F(ChannelCycles, CyclesBesideAnotherClientOfTheMqttLibraryRunClean) {
    PeerClient peer(broker->PlainUri(), "qv-cycle-peer", kTestAppKey, kTestAppSecret);
    const std::string strPublicTopic = std::string("/") + kTestAppKey + "/5";
    ASSERT_EQ(peer.Subscribe(strPublicTopic, 2), MQTTCLIENT_SUCCESS);
    // Before the first cycle, with the peer's client (and so the MQTT library's thread) running.
    const Usage baseline = CurrentUsage();
    for (int i = 0; i < kCyclesBesidePeer; ++i) {
        Cycle(i);
        if (HasFatalFailure()) return;
    }
    const Usage after = SettledUsage(baseline);

    EXPECT_TRUE(peer.Connected());
    EXPECT_TRUE(peer.Received().WaitForPayload("cycle " + std::to_string(kCyclesBesidePeer - 1)));
    EXPECT_LE(after.nDescriptors, baseline.nDescriptors) << "descriptors left open";
    EXPECT_LE(after.nThreads, baseline.nThreads) << "threads left running";
}
