// The example application quorvane-listen as a model of reconnecting: after the broker goes
// away it reconnects from its main thread with exponential back-off and jitter, one line per
// attempt, and receives what is published afterwards (the restarted broker has forgotten the
// session; the library subscribes again). Failing calls are explained by Quorvane_strerror.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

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
    double dWaitSeconds;
    bool bConnected;
};

// The "reconnect attempt N after S s: ..." lines, in order.
std::vector<Attempt> Attempts(const std::string& strOutput) {
    std::vector<Attempt> vecAttempts;
    const std::regex line(R"(quorvane-listen: reconnect attempt (\d+) after ([0-9.]+) s: (connected|failed: \d+: .+))");
    for (std::sregex_iterator it(strOutput.begin(), strOutput.end(), line), end; it != end; ++it) {
        vecAttempts.push_back({std::stoi((*it)[1]), std::stod((*it)[2]), (*it)[3] == "connected"});
    }
    return vecAttempts;
}

// A broker (no persistence: a restart forgets sessions and subscriptions), a platform that
// assigns it, and the example listening on the public topic, ended by its PID at the end.
class ExampleReconnect : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestCaBundle();  // for the example, which inherits the environment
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
    pid_t nPid = -1;
};

}  // namespace

TEST_F(ExampleReconnect, BacksOffWithJitterAndReceivesAfterABrokerRestart) {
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
    ASSERT_TRUE(WaitUntil([&] { return Attempts(output()).size() >= 2; }, std::chrono::seconds(30))) << output();
    broker.Start();
    ASSERT_TRUE(WaitUntil(
        [&] {
            const std::vector<Attempt> vecAttempts = Attempts(output());
            return !vecAttempts.empty() && vecAttempts.back().bConnected;
        },
        std::chrono::seconds(60)))
        << output();

    // Attempt n waited between half and all of 2^(n-1) seconds (far below the 60 s cap here).
    const std::vector<Attempt> vecAttempts = Attempts(output());
    for (size_t i = 0; i < vecAttempts.size(); ++i) {
        const double dCeiling = static_cast<double>(1 << i);
        EXPECT_EQ(vecAttempts[i].nNumber, static_cast<int>(i) + 1);
        EXPECT_GE(vecAttempts[i].dWaitSeconds, dCeiling / 2 - 0.05) << output();
        EXPECT_LE(vecAttempts[i].dWaitSeconds, dCeiling + 0.05) << output();
        EXPECT_EQ(vecAttempts[i].bConnected, i + 1 == vecAttempts.size()) << output();
    }
    // A failed attempt is explained in words.
    EXPECT_NE(output().find("failed: 20001: " + std::string(Quorvane_strerror(20001))), std::string::npos)
        << output();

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
    // By the third attempt the pause is 2 to 4 s long.
    ASSERT_TRUE(WaitUntil([&] { return Attempts(output()).size() >= 2; }, std::chrono::seconds(30))) << output();
    const auto tSignal = std::chrono::steady_clock::now();
    const int nStatus = Interrupt();
    EXPECT_LT(std::chrono::steady_clock::now() - tSignal, std::chrono::milliseconds(1500)) << output();
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << "\n" << output();
}
