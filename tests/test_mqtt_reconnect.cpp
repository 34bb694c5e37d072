// The channel reconnecting by itself (Quorvane_setReconnect) against a real mosquitto: across
// broker restarts with delivery after each, with waits inside the back-off bounds, stopped
// by the application's calls in the middle of a wait, never beside a connection the
// application made itself, and across many losses in a row.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "Reconnect.h"
#include "TestProcess.h"
#include "quorvane.h"

using namespace quorvane_test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

namespace {

const std::string kPublicTopic = std::string("/") + kTestAppKey + "/5";
constexpr const char* kLoop = "ReconnectChannel";
constexpr const char* kConnecting = "Connecting, keepAliveInterval";

bool StartsWith(const std::string& strText, const std::string& strPrefix) {
    return strText.compare(0, strPrefix.size(), strPrefix) == 0;
}

size_t CountLines(const std::vector<LogLine>& lines, const std::string& strFunction, const std::string& strPrefix) {
    size_t nCount = 0;
    for (const LogLine& line : lines) nCount += line.strFunction == strFunction && StartsWith(line.strMessage, strPrefix);
    return nCount;
}

size_t CountSince(size_t nMark, const std::string& strFunction, const std::string& strPrefix) {
    return LogCapture::Instance().CountSince(nMark, strFunction, strPrefix);
}

struct Attempt {
    int nNumber = 0;
    int nWaitMs = 0;
    size_t nLine = 0;  // index of its line
};

// The "reconnect attempt N in W ms" lines, in order.
std::vector<Attempt> Attempts(const std::vector<LogLine>& lines) {
    std::vector<Attempt> vecAttempts;
    const std::regex attempt(R"(reconnect attempt (\d+) in (\d+) ms)");
    for (size_t i = 0; i < lines.size(); ++i) {
        std::smatch match;
        if (lines[i].strFunction == kLoop && std::regex_match(lines[i].strMessage, match, attempt)) {
            vecAttempts.push_back({std::stoi(match[1]), std::stoi(match[2]), i});
        }
    }
    return vecAttempts;
}

// The application: records messages and losses. Each loss notes how many reconnections the
// library had announced and finished when the callback ran, which shows that the callback
// comes first. With bReconnectItself the callback reconnects on its own (bounded).
struct LossWatcher {
    MessageLog messages;
    bool bReconnectItself = false;
    std::atomic<int> nLosses{0};
    std::mutex mtx;
    std::vector<std::pair<size_t, size_t>> vecSeen;  // (first attempts announced, reconnections) per loss

    static void OnLost(void* pContext, char* /*szCause*/) {
        auto* pSelf = static_cast<LossWatcher*>(pContext);
        const std::vector<LogLine> lines = LogCapture::Instance().Lines();
        {
            std::lock_guard<std::mutex> lock(pSelf->mtx);
            pSelf->vecSeen.emplace_back(CountLines(lines, kLoop, "reconnect attempt 1 in"),
                                        CountLines(lines, kLoop, "reconnected after"));
        }
        if (pSelf->bReconnectItself) {
            const auto deadline = Clock::now() + seconds(30);
            while (Quorvane_connect() != QUORVANE_OK && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(50));
        }
        pSelf->nLosses.fetch_add(1);
    }
    static void OnMessage(void* pContext, char* szTopic, void* pPayload, int32_t nPayloadLen, int32_t nQos) {
        static_cast<LossWatcher*>(pContext)->messages.Add(
            {szTopic, std::string(static_cast<const char*>(pPayload), static_cast<size_t>(nPayloadLen)), nQos});
    }
    ClientCallbacks Record() { return ClientCallbacks{this, &OnLost, &OnMessage}; }
    std::vector<std::pair<size_t, size_t>> Seen() {
        std::lock_guard<std::mutex> lock(mtx);
        return vecSeen;
    }
};

// Brackets when each log line was written, by polling the log every 5 ms: after NotBefore
// (the start of the last look that did not find it) and no later than SeenAt (the end of the
// first look that did). A busy machine widens the bracket, never moves a line outside it.
class LineClock {
public:
    LineClock() : thr([this] { Run(); }) {}
    ~LineClock() {
        bStop = true;
        thr.join();
    }
    LineClock(const LineClock&) = delete;
    LineClock& operator=(const LineClock&) = delete;
    // The time-point zero for a line not seen yet.
    Clock::time_point NotBefore(size_t nLine) {
        std::lock_guard<std::mutex> lock(mtx);
        return nLine < vecNotBefore.size() ? vecNotBefore[nLine] : Clock::time_point{};
    }
    Clock::time_point SeenAt(size_t nLine) {
        std::lock_guard<std::mutex> lock(mtx);
        return nLine < vecSeen.size() ? vecSeen[nLine] : Clock::time_point{};
    }

private:
    void Run() {
        Clock::time_point tLastLook{};  // lines there at the first look were written before it
        while (!bStop) {
            const Clock::time_point tLook = Clock::now();
            const size_t nLines = LogCapture::Instance().Lines().size();
            const Clock::time_point tSeen = Clock::now();
            {
                std::lock_guard<std::mutex> lock(mtx);
                while (vecSeen.size() < nLines) {
                    vecNotBefore.push_back(tLastLook);
                    vecSeen.push_back(tSeen);
                }
            }
            tLastLook = tLook;
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    std::atomic<bool> bStop{false};
    std::mutex mtx;
    std::vector<Clock::time_point> vecNotBefore;
    std::vector<Clock::time_point> vecSeen;
    std::thread thr;
};

long MsBetween(Clock::time_point from, Clock::time_point to) {
    return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

// A broker without persistence (a restart loses the session, so the library must subscribe
// again), the library initialised and registered for it.
class MqttReconnect : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::Instance();
        AllowPlaintextBroker();
        ASSERT_EQ(Quorvane_init_ex("https://platform.invalid", "https://push.invalid"), QUORVANE_OK);
        broker = std::make_unique<MosquittoBroker>(Persistence::None);
        SetRegistration(broker->PlainUri());
    }
    void TearDown() override {
        Quorvane_disconnect_ex();
        Quorvane_destroy();
        Quorvane_finish();
    }
    void Connect(int32_t nMinDelayMs, int32_t nMaxDelayMs) {
        ASSERT_EQ(Quorvane_setReconnect(nMinDelayMs, nMaxDelayMs), QUORVANE_OK);
        ClientCallbacks callbacks = watcher.Record();
        ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << broker->Output();
        ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);
    }
    // Stops the broker and waits for the application's callback of loss nLoss.
    void LoseConnection(int nLoss) {
        broker->Stop();
        ASSERT_TRUE(WaitUntil([&] { return watcher.nLosses.load() >= nLoss; }, seconds(20))) << Log().Dump();
    }
    bool WaitForReconnections(size_t nMark, size_t nCount, seconds timeout = seconds(30)) {
        return WaitUntil([&] { return CountSince(nMark, kLoop, "reconnected after") >= nCount; }, timeout);
    }
    // The connections the broker accepted from the library's client since it last started.
    size_t BrokerConnections() const {
        const std::string strOut = broker->Output();
        const size_t nRun = strOut.rfind(" running\n");
        size_t nCount = 0;
        for (size_t nPos = strOut.find(" as qv-test-client ", nRun == std::string::npos ? 0 : nRun); nPos != std::string::npos;
             nPos = strOut.find(" as qv-test-client ", nPos + 1)) {
            ++nCount;
        }
        return nCount;
    }
    LogCapture& Log() { return LogCapture::Instance(); }

    std::unique_ptr<MosquittoBroker> broker;
    LossWatcher watcher;
};

}  // namespace

TEST(ReconnectSetting, InvalidDelaysAreRefusedAndChangeNothing) {
    LogCapture::Instance();
    ASSERT_EQ(Quorvane_setReconnect(100, 200), QUORVANE_OK);
    struct Case {
        int32_t nMin;
        int32_t nMax;
    };
    const Case invalid[] = {{-1, 0}, {0, -1}, {-1, 100}, {5, 4}, {1, 0}, {0, 5}, {INT32_MIN, INT32_MIN}, {100, INT32_MIN}};
    for (const Case& c : invalid) {
        const std::string strCase = std::to_string(c.nMin) + ", " + std::to_string(c.nMax);
        EXPECT_EQ(Quorvane_setReconnect(c.nMin, c.nMax), QUORVANE_E_NULL_ARGUMENT) << strCase;
        EXPECT_EQ(CountLines(LogCapture::Instance().Lines(), "Quorvane_setReconnect",
                             "invalid delays " + std::to_string(c.nMin) + " and " + std::to_string(c.nMax) + " ms"),
                  1u)
            << strCase << "\n" << LogCapture::Instance().Dump();
        const ReconnectDelays delays = CurrentReconnectDelays();
        EXPECT_EQ(delays.nMinDelayMs, 100) << strCase;
        EXPECT_EQ(delays.nMaxDelayMs, 200) << strCase;
    }
    const Case valid[] = {{0, 0}, {1, 1}, {1, INT32_MAX}, {INT32_MAX, INT32_MAX}, {250, 60000}};
    for (const Case& c : valid) {
        EXPECT_EQ(Quorvane_setReconnect(c.nMin, c.nMax), QUORVANE_OK) << c.nMin << ", " << c.nMax;
        EXPECT_EQ(CurrentReconnectDelays().nMinDelayMs, c.nMin);
        EXPECT_EQ(CurrentReconnectDelays().nMaxDelayMs, c.nMax);
    }
    EXPECT_EQ(CountLines(LogCapture::Instance().Lines(), "Quorvane_setReconnect", "reconnecting after a loss: off"), 1u);
}

TEST(ReconnectSetting, WaitsDoubleUpToTheMaximumWithJitterOfHalf) {
    struct Case {
        ReconnectDelays delays;
        int nAttempt;
        int32_t nCeilingMs;
    };
    const Case cases[] = {
        {{100, 1000}, 1, 100},  {{100, 1000}, 2, 200},  {{100, 1000}, 4, 800},
        {{100, 1000}, 5, 1000}, {{100, 1000}, 80, 1000},  // no overflow however many attempts
        {{7, 7}, 1, 7},         {{7, 7}, 3, 7},         {{INT32_MAX, INT32_MAX}, 2, INT32_MAX},
        {{1, INT32_MAX}, 31, 1 << 30}, {{1, INT32_MAX}, 33, INT32_MAX},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BackoffCeilingMs(c.delays, c.nAttempt), c.nCeilingMs)
            << c.delays.nMinDelayMs << ".." << c.delays.nMaxDelayMs << " attempt " << c.nAttempt;
    }
    for (const int32_t nCeiling : {1, 2, 3, 1000, INT32_MAX}) {
        int32_t nLow = INT32_MAX;
        int32_t nHigh = 0;
        for (int i = 0; i < 2000; ++i) {
            const int32_t nWait = JitteredWaitMs(nCeiling);
            ASSERT_GE(nWait, nCeiling / 2) << nCeiling;
            ASSERT_LE(nWait, nCeiling) << nCeiling;
            nLow = std::min(nLow, nWait);
            nHigh = std::max(nHigh, nWait);
        }
        // Spread over the whole range, not one value.
        EXPECT_LE(nLow, nCeiling / 2 + nCeiling / 10) << nCeiling;
        EXPECT_GE(nHigh, nCeiling - nCeiling / 10) << nCeiling;
    }
}

TEST_F(MqttReconnect, OffByDefaultAndWhenTurnedOff) {
    for (const bool bTurnedOff : {false, true}) {
        SCOPED_TRACE(bTurnedOff ? "turned off" : "default");
        if (bTurnedOff) {
            ASSERT_EQ(Quorvane_setReconnect(50, 100), QUORVANE_OK);
        }
        ClientCallbacks callbacks = watcher.Record();
        ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK);
        if (bTurnedOff) {
            ASSERT_EQ(Quorvane_setReconnect(0, 0), QUORVANE_OK);
        }
        const size_t nMark = Log().Mark();
        LoseConnection(bTurnedOff ? 2 : 1);
        broker->Start();
        std::this_thread::sleep_for(milliseconds(1500));
        EXPECT_FALSE(Connected());
        EXPECT_EQ(CountSince(nMark, kLoop, ""), 0u) << Log().Dump();
        EXPECT_EQ(CountSince(nMark, "CMQTTClientWrapper::connect", kConnecting), 0u);
        ASSERT_EQ(Quorvane_destroy(), QUORVANE_OK);
    }
}

TEST_F(MqttReconnect, ThreeBrokerRestartsWithDeliveryAfterEach) {
    Connect(50, 400);
    ASSERT_EQ(Quorvane_subscribe("/own/topic", 1), QUORVANE_OK);
    const size_t nMark = Log().Mark();
    for (int nRestart = 1; nRestart <= 3; ++nRestart) {
        SCOPED_TRACE("restart " + std::to_string(nRestart));
        LoseConnection(nRestart);
        std::this_thread::sleep_for(milliseconds(300));  // a few failed attempts
        broker->Start();
        ASSERT_TRUE(WaitForReconnections(nMark, static_cast<size_t>(nRestart))) << Log().Dump();
        EXPECT_TRUE(Connected());

        // The restarted broker lost the session: both topics were subscribed again. From
        // another process, so that no other client shares the MQTT library's receiving thread.
        const std::string strPush = "public after restart " + std::to_string(nRestart);
        const std::string strOwn = "own after restart " + std::to_string(nRestart);
        ASSERT_TRUE(broker->PublishFromOutside(kPublicTopic, strPush, 1));
        ASSERT_TRUE(broker->PublishFromOutside("/own/topic", strOwn, 1));
        EXPECT_TRUE(watcher.messages.WaitForPayload(strPush)) << Log().Dump();
        EXPECT_TRUE(watcher.messages.WaitForPayload(strOwn));
        EXPECT_EQ(BrokerConnections(), 1u) << broker->Output();
    }
    EXPECT_EQ(watcher.nLosses.load(), 3);
    // Each callback ran before the first attempt after its loss, and after the earlier
    // reconnections had finished.
    const std::vector<std::pair<size_t, size_t>> vecSeen = watcher.Seen();
    ASSERT_EQ(vecSeen.size(), 3u);
    for (size_t i = 0; i < vecSeen.size(); ++i) {
        EXPECT_EQ(vecSeen[i].first, i) << "loss " << i + 1;
        EXPECT_EQ(vecSeen[i].second, i) << "loss " << i + 1;
    }
    EXPECT_EQ(CountSince(nMark, "Quorvane_connect", "broker holds no session: subscribing"), 6u) << Log().Dump();
}

TEST_F(MqttReconnect, BrokerDownFor20SecondsWaitsWithinTheBackOffBounds) {
    constexpr int32_t kMinMs = 200;
    constexpr int32_t kMaxMs = 3200;
    Connect(kMinMs, kMaxMs);
    LineClock lineClock;
    const size_t nMark = Log().Mark();
    const auto tStop = Clock::now();
    LoseConnection(1);
    std::this_thread::sleep_until(tStop + seconds(20));
    broker->Start();
    // Every line after this mark was written while the broker listened.
    const size_t nMarkUp = Log().Mark();
    ASSERT_TRUE(WaitForReconnections(nMark, 1, seconds(kMaxMs / 1000 + 10))) << Log().Dump();
    const size_t nLinesAtEnd = Log().Mark();
    ASSERT_TRUE(WaitUntil([&] { return lineClock.SeenAt(nLinesAtEnd - 1) != Clock::time_point{}; }, seconds(5)))
        << "the line clock did not look at the log for 5 s";

    const std::vector<LogLine> lines = Log().LinesSince(nMark);
    const std::vector<Attempt> vecAttempts = Attempts(lines);
    ASSERT_GE(vecAttempts.size(), 6u) << "the waits reached the maximum\n" << Log().Dump();
    bool bJittered = false;
    for (size_t i = 0; i < vecAttempts.size(); ++i) {
        const Attempt& attempt = vecAttempts[i];
        const int32_t nCeiling = BackoffCeilingMs({kMinMs, kMaxMs}, static_cast<int>(i) + 1);
        SCOPED_TRACE("attempt " + std::to_string(attempt.nNumber) + " in " + std::to_string(attempt.nWaitMs) + " ms");
        EXPECT_EQ(attempt.nNumber, static_cast<int>(i) + 1);
        EXPECT_GE(attempt.nWaitMs, nCeiling / 2);
        EXPECT_LE(attempt.nWaitMs, nCeiling);
        EXPECT_LE(attempt.nWaitMs, kMaxMs);
        bJittered = bJittered || attempt.nWaitMs != nCeiling;
        // The connect of this attempt began once the stated wait had passed.
        size_t nConnect = attempt.nLine + 1;
        while (nConnect < lines.size() && !StartsWith(lines[nConnect].strMessage, kConnecting)) ++nConnect;
        ASSERT_LT(nConnect, lines.size());
        // The longest time that can have passed between the two lines: not shorter than the
        // wait, however late the clock looked.
        const long nAtMostMs =
            MsBetween(lineClock.NotBefore(nMark + attempt.nLine), lineClock.SeenAt(nMark + nConnect));
        EXPECT_GE(nAtMostMs, attempt.nWaitMs) << "the attempt connected before its wait had passed";
    }
    EXPECT_TRUE(bJittered) << "every wait was its ceiling";
    EXPECT_EQ(CountSince(nMark, kLoop, "reconnected after " + std::to_string(vecAttempts.size()) + " attempts"), 1u);
    // Back within one wait of the broker's return (each within kMaxMs, as checked above): the
    // attempt under way when it came back may still have failed, its next one connected.
    EXPECT_LE(Attempts(Log().LinesSince(nMarkUp)).size(), 1u) << Log().Dump();
    EXPECT_TRUE(Connected());
    ASSERT_TRUE(broker->PublishFromOutside(kPublicTopic, "after 20 s away", 1));
    EXPECT_TRUE(watcher.messages.WaitForPayload("after 20 s away")) << Log().Dump();
}

namespace {

struct StopCase {
    const char* szName;
    std::function<int32_t()> fnStop;
    int32_t nExpected;
    const char* szReason;  // of the "reconnection stopped before attempt 1" line ("": any)
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.szName; }

class ReconnectStops : public MqttReconnect, public ::testing::WithParamInterface<StopCase> {};

}  // namespace

TEST_P(ReconnectStops, DuringAWaitReturnsWithinOneSecondAndNoAttemptFollows) {
    const StopCase& c = GetParam();
    Connect(1500, 1500);  // the first wait is 750 to 1500 ms long
    LoseConnection(1);
    ASSERT_TRUE(WaitUntil([&] { return !Attempts(Log().Lines()).empty(); }, seconds(5))) << Log().Dump();
    const size_t nMark = Log().Mark();

    const auto tCall = Clock::now();
    EXPECT_EQ(c.fnStop(), c.nExpected);
    EXPECT_LT(MsBetween(tCall, Clock::now()), 1000);

    // Past the longest wait, and with the broker back: nothing is attempted.
    std::this_thread::sleep_for(milliseconds(1700));
    broker->Start();
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(CountSince(nMark, "CMQTTClientWrapper::connect", kConnecting), 0u) << Log().Dump();
    EXPECT_EQ(CountSince(nMark, kLoop, "reconnect attempt"), 0u);
    EXPECT_EQ(CountSince(nMark, kLoop, std::string("reconnection stopped before attempt 1: ") + c.szReason), 1u)
        << Log().Dump();
    EXPECT_FALSE(Connected());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ReconnectStops,
    ::testing::Values(
        StopCase{"destroy", [] { return Quorvane_destroy(); }, QUORVANE_OK, "the client was destroyed"},
        StopCase{"disconnect", [] { return Quorvane_disconnect(); }, QUORVANE_OK,
                 "the application disconnected or finished"},
        // Disconnects, then destroys: the reconnection may see either first.
        StopCase{"disconnect_ex", [] { return Quorvane_disconnect_ex(); }, QUORVANE_OK, ""},
        StopCase{"create", [] { return Quorvane_create(); }, QUORVANE_OK, "the client was destroyed"},
        StopCase{"finish", [] { return Quorvane_finish(); }, QUORVANE_OK, "the application disconnected or finished"},
        StopCase{"turned_off", [] { return Quorvane_setReconnect(0, 0); }, QUORVANE_OK,
                 "reconnection was turned off"}),
    [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.szName); });

// A nested initialisation is not the application's last: its finish leaves the reconnection.
TEST_F(MqttReconnect, NestedFinishLeavesTheReconnection) {
    ASSERT_EQ(Quorvane_init_ex("https://platform.invalid", "https://push.invalid"), QUORVANE_OK);
    Connect(100, 200);
    const size_t nMark = Log().Mark();
    LoseConnection(1);
    ASSERT_EQ(Quorvane_finish(), QUORVANE_OK);
    broker->Start();
    EXPECT_TRUE(WaitForReconnections(nMark, 1)) << Log().Dump();
    EXPECT_TRUE(Connected());
}

// An application that reconnects in its own callback: the library finds the client
// connected and does nothing; the broker sees one connection.
TEST_F(MqttReconnect, CallbackThatReconnectsLeavesNothingToDo) {
    watcher.bReconnectItself = true;
    Connect(100, 100);
    const size_t nMark = Log().Mark();
    broker->Stop();
    std::this_thread::sleep_for(milliseconds(200));
    broker->Start();
    ASSERT_TRUE(WaitUntil([&] { return watcher.nLosses.load() == 1; }, seconds(40))) << Log().Dump();
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_TRUE(Connected());
    EXPECT_EQ(CountSince(nMark, kLoop, ""), 0u) << Log().Dump();
    EXPECT_EQ(BrokerConnections(), 1u) << broker->Output();
    EXPECT_EQ(watcher.nLosses.load(), 1);
}

// An application thread that connects while the library waits: the library's next attempt
// finds the client connected under the channel's lock and ends without connecting.
TEST_F(MqttReconnect, ApplicationThreadConnectingDuringAWaitEndsTheReconnection) {
    Connect(3000, 3000);  // the first wait is 1.5 to 3 s long
    const size_t nMark = Log().Mark();
    LoseConnection(1);
    ASSERT_TRUE(WaitUntil([&] { return !Attempts(Log().LinesSince(nMark)).empty(); }, seconds(5))) << Log().Dump();
    const auto tAttempt = Clock::now();
    const int nWaitMs = Attempts(Log().LinesSince(nMark))[0].nWaitMs;
    broker->Start();
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK);
    ASSERT_LT(MsBetween(tAttempt, Clock::now()), nWaitMs) << "the test was too slow to connect during the wait";

    EXPECT_TRUE(WaitUntil([&] { return CountSince(nMark, kLoop, "reconnection stopped before attempt 1: the application connected") == 1; },
                          seconds(5)))
        << Log().Dump();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(CountSince(nMark, "CMQTTClientWrapper::connect", kConnecting), 1u) << Log().Dump();
    EXPECT_EQ(BrokerConnections(), 1u) << broker->Output();
    EXPECT_EQ(watcher.nLosses.load(), 1);
    EXPECT_TRUE(Connected());
}

// Fifty losses in a row (the broker killed or stopped, and back), with the application
// ending and opening the channel during some reconnections and deliveries checked now and
// then: run under ASan and TSan as well.
TEST_F(MqttReconnect, FiftyLossesInARow) {
    Connect(10, 80);
    for (int nLoss = 1; nLoss <= 50; ++nLoss) {
        SCOPED_TRACE("loss " + std::to_string(nLoss));
        const int nLossesBefore = watcher.nLosses.load();
        if (nLoss % 2 == 0) broker->Kill();
        else broker->Stop();
        ASSERT_TRUE(WaitUntil([&] { return watcher.nLosses.load() > nLossesBefore; }, seconds(20))) << Log().Dump();
        if (nLoss % 10 == 5) {
            // Ended and opened again in the middle of the reconnection.
            Quorvane_disconnect_ex();
            ASSERT_EQ(Quorvane_destroy(), QUORVANE_OK);
            broker->Start();
            ClientCallbacks callbacks = watcher.Record();
            ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << Log().Dump();
            ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);
        } else {
            broker->Start();
        }
        ASSERT_TRUE(WaitUntil([] { return Connected(); }, seconds(20))) << Log().Dump();
        if (nLoss % 10 == 0) {
            const std::string strPush = "after loss " + std::to_string(nLoss);
            ASSERT_TRUE(broker->PublishFromOutside(kPublicTopic, strPush, 1));
            EXPECT_TRUE(watcher.messages.WaitForPayload(strPush)) << Log().Dump();
        }
    }
    EXPECT_EQ(watcher.nLosses.load(), 50);
    EXPECT_EQ(CountLines(Log().Lines(), kLoop, "reconnected after"), 45u);
}
