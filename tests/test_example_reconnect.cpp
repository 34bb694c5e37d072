// The example application quorvane-listen as a model of reconnecting: after the broker goes
// away it reconnects from its main thread with exponential back-off and jitter, one line per
// attempt, and receives what is published afterwards (the restarted broker has forgotten the
// session; the library subscribes again). Failing calls are explained by Quorvane_strerror.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "LoopbackPorts.h"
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

}  // namespace

TEST(ExampleReconnect, BacksOffWithJitterResubscribesAndReceivesAfterABrokerRestart) {
    UseTestCaBundle();  // for the example, which inherits the environment
    MosquittoBroker broker;  // no persistence: a restart forgets sessions and subscriptions
    PlatformServer platform;
    platform.ScriptRegistration("listen-client", broker.TlsUri());

    TempDir dir("quorvane-listen");
    const std::string strOutput = dir.Path() + "/listen.log";
    auto output = [&strOutput] { return ReadFile(strOutput); };
    const pid_t nPid = Spawn({kListen, platform.BaseUrl(), platform.BaseUrl(), kTestAppKey, kTestAppSecret}, strOutput);
    struct Ender {
        pid_t nPid;
        ~Ender() {
            if (nPid > 0) EndProcess(nPid);
        }
    } ender{nPid};
    ASSERT_TRUE(WaitUntil([&] { return output().find("listening") != std::string::npos; }, std::chrono::seconds(30)))
        << output();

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
    ::kill(nPid, SIGINT);
    int nStatus = -1;
    ASSERT_TRUE(WaitForExit(nPid, std::chrono::seconds(20), &nStatus)) << output();
    ender.nPid = -1;
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << "\n" << output();
    EXPECT_NE(output().find("2 message(s) received"), std::string::npos) << output();
}

// Ctrl-C during the back-off ends the program at once, without waiting out the pause.
TEST(ExampleReconnect, CtrlCWhileReconnectingEndsPromptly) {
    UseTestCaBundle();
    MosquittoBroker broker;
    PlatformServer platform;
    platform.ScriptRegistration("listen-client", broker.TlsUri());
    TempDir dir("quorvane-listen");
    const std::string strOutput = dir.Path() + "/listen.log";
    auto output = [&strOutput] { return ReadFile(strOutput); };
    const pid_t nPid = Spawn({kListen, platform.BaseUrl(), platform.BaseUrl(), kTestAppKey, kTestAppSecret}, strOutput);
    ASSERT_TRUE(WaitUntil([&] { return output().find("listening") != std::string::npos; }, std::chrono::seconds(30)))
        << output();
    broker.Stop();
    // By the third attempt the pause is 2 to 4 s long.
    const bool bThird = WaitUntil([&] { return Attempts(output()).size() >= 2; }, std::chrono::seconds(30));
    const auto tSignal = std::chrono::steady_clock::now();
    ::kill(nPid, SIGINT);
    int nStatus = -1;
    const bool bExited = WaitForExit(nPid, std::chrono::seconds(20), &nStatus);
    if (!bExited) EndProcess(nPid);
    ASSERT_TRUE(bThird) << output();
    ASSERT_TRUE(bExited) << output();
    EXPECT_LT(std::chrono::steady_clock::now() - tSignal, std::chrono::milliseconds(1500)) << output();
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << "\n" << output();
}
