// The example application quorvane-listen as a model of reconnecting: it turns on the
// library's own reconnection, and after the broker goes away the library reconnects with
// exponential back-off and jitter, one line per attempt in its diagnostic output, and the
// example receives what is published afterwards (the restarted broker has forgotten the
// session; the library subscribes again). Ctrl-C during the back-off ends it at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "PlatformServer.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "TestProcess.h"
#include "quorvane.h"

namespace {

using namespace quorvane_test;

const std::string kListen = std::string(QUORVANE_BINARY_DIR) + "/examples/quorvane-listen";

struct Attempt {
    int nNumber;
    int nWaitMs;
};

// The library's "reconnect attempt N in W ms" lines, in order.
std::vector<Attempt> Attempts(const std::string& strLibraryLog) {
    std::vector<Attempt> vecAttempts;
    const std::regex attempt(R"(reconnect attempt (\d+) in (\d+) ms)");
    for (const LogLine& line : ParseLogLines(strLibraryLog)) {
        std::smatch match;
        if (line.strFunction == "ReconnectChannel" && std::regex_match(line.strMessage, match, attempt)) {
            vecAttempts.push_back({std::stoi(match[1]), std::stoi(match[2])});
        }
    }
    return vecAttempts;
}

// A broker (no persistence: a restart forgets sessions and subscriptions), a platform that
// assigns it, and the example listening on the public topic, ended by its PID at the end.
class ExampleReconnect : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestCaBundle();  // for the example, which inherits the environment
        ::setenv("QUORVANE_DEBUG_OUTPUT", strLibraryLog.c_str(), 1);
        platform.ScriptRegistration("listen-client", broker.TlsUri());
        nPid = Spawn({kListen, platform.BaseUrl(), platform.BaseUrl(), kTestAppKey, kTestAppSecret}, strOutput);
        ASSERT_TRUE(WaitUntil([&] { return output().find("listening") != std::string::npos; },
                              std::chrono::seconds(30)))
            << output();
    }
    void TearDown() override {
        if (nPid > 0) EndProcess(nPid);
    }
    std::string output() const { return ReadFile(strOutput); }
    std::string libraryLog() const { return ReadFile(strLibraryLog); }
    // Ctrl-C, then a bounded wait; the wait status, or -1.
    int Interrupt() {
        ::kill(nPid, SIGINT);
        int nStatus = -1;
        if (WaitForExit(nPid, std::chrono::seconds(20), &nStatus)) nPid = -1;
        return nStatus;
    }

    MosquittoBroker broker;
    PlatformServer platform;
    TempDir dir{"quorvane-listen"};
    const std::string strOutput = dir.Path() + "/listen.log";
    const std::string strLibraryLog = dir.Path() + "/library.log";  // the example's library's lines
    pid_t nPid = -1;
};

}  // namespace

TEST_F(ExampleReconnect, LibraryBacksOffWithJitterAndTheExampleReceivesAfterABrokerRestart) {
    const std::string strTopic = std::string("/") + kTestAppKey + "/5";
    PeerClient before(broker.PlainUri(), "listen-peer-1", kTestAppKey, kTestAppSecret);
    ASSERT_EQ(before.Publish(strTopic, "before the restart", 1), 0);
    ASSERT_TRUE(WaitUntil([&] { return output().find("before the restart") != std::string::npos; },
                          std::chrono::seconds(10)))
        << output();

    // Down long enough for attempts to fail and the waits to grow.
    broker.Stop();
    ASSERT_TRUE(WaitUntil([&] { return output().find("connection lost") != std::string::npos; },
                          std::chrono::seconds(30)))
        << output();
    ASSERT_TRUE(WaitUntil([&] { return Attempts(libraryLog()).size() >= 3; }, std::chrono::seconds(30)))
        << libraryLog();
    broker.Start();
    ASSERT_TRUE(WaitUntil([&] { return output().find("quorvane-listen: reconnected") != std::string::npos; },
                          std::chrono::seconds(60)))
        << output() << libraryLog();

    // Attempt n waited between half and all of 2^(n-1) seconds (far below the 60 s cap here),
    // and the last one connected.
    const std::vector<Attempt> vecAttempts = Attempts(libraryLog());
    for (size_t i = 0; i < vecAttempts.size(); ++i) {
        const int nCeilingMs = 1000 << i;
        EXPECT_EQ(vecAttempts[i].nNumber, static_cast<int>(i) + 1);
        EXPECT_GE(vecAttempts[i].nWaitMs, nCeilingMs / 2) << libraryLog();
        EXPECT_LE(vecAttempts[i].nWaitMs, nCeilingMs) << libraryLog();
    }
    // (The example may see the connection before the library has written its line.)
    EXPECT_TRUE(WaitUntil(
        [&] {
            return libraryLog().find("reconnected after " + std::to_string(vecAttempts.size()) + " attempts") !=
                   std::string::npos;
        },
        std::chrono::seconds(10)))
        << libraryLog();
    // A failed attempt is explained in words.
    EXPECT_NE(libraryLog().find("Failed to connect, reason: Connection refused"), std::string::npos) << libraryLog();

    PeerClient after(broker.PlainUri(), "listen-peer-2", kTestAppKey, kTestAppSecret);
    ASSERT_EQ(after.Publish(strTopic, "after the restart", 1), 0);
    EXPECT_TRUE(WaitUntil([&] { return output().find("after the restart") != std::string::npos; },
                          std::chrono::seconds(10)))
        << output();

    // Ctrl-C ends it in order.
    const int nStatus = Interrupt();
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << "\n" << output();
    EXPECT_NE(output().find("2 message(s) received"), std::string::npos) << output();
}

// Ctrl-C during the back-off ends the program at once, without waiting out the pause.
TEST_F(ExampleReconnect, CtrlCWhileReconnectingEndsPromptly) {
    broker.Stop();
    // The third attempt waits 2 to 4 s.
    ASSERT_TRUE(WaitUntil([&] { return Attempts(libraryLog()).size() >= 3; }, std::chrono::seconds(30)))
        << libraryLog();
    const auto tSignal = std::chrono::steady_clock::now();
    const int nStatus = Interrupt();
    EXPECT_LT(std::chrono::steady_clock::now() - tSignal, std::chrono::milliseconds(1500)) << output();
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << "\n" << output();
}
