// broker_probe: tries the library's channel against one broker other than mosquitto (run by
// scripts/try-brokers, which starts the broker, the platform emulator and this program). Each
// run does one try in a fresh process, through the public interface only, with a plain Paho
// client as the other side, and prints one line "result try=NAME ok=0|1 key=value ...".
//
//   broker_probe TRY --platform URL --broker tcp://127.0.0.1:PORT --app-key K --app-secret S
//                --log FILE [--broker-pid PID] [--go-file FILE] [--settle S]
//
// TRY: connect, qos, qos2again, bulk, replace, stall, stop, restart, badfilter. The library writes its
// diagnostic lines to --log, which the tries read back to count what they name.
#include <quorvane.h>

#include <MQTTClient.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void Sleep(int nMs) { std::this_thread::sleep_for(std::chrono::milliseconds(nMs)); }

// Waits up to nMs until fnDone holds; true when it did.
bool WaitFor(int nMs, const std::function<bool()>& fnDone) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(nMs);
    while (!fnDone()) {
        if (Clock::now() >= deadline) return false;
        Sleep(20);
    }
    return true;
}

struct Settings {
    std::string strPlatform, strBroker, strAppKey, strAppSecret, strLog, strGoFile;
    pid_t nBrokerPid = 0;
    int nSettleS = 35;
};

// Payloads that arrived at one receiver, counted per payload.
class Tally {
public:
    void Add(const std::string& strPayload) {
        std::lock_guard<std::mutex> lock(mtx);
        ++mapCounts[strPayload];
    }
    int Distinct(const std::string& strPrefix) const {
        std::lock_guard<std::mutex> lock(mtx);
        int n = 0;
        for (const auto& entry : mapCounts) n += entry.first.compare(0, strPrefix.size(), strPrefix) == 0;
        return n;
    }
    int Duplicates(const std::string& strPrefix) const {
        std::lock_guard<std::mutex> lock(mtx);
        int n = 0;
        for (const auto& entry : mapCounts)
            if (entry.first.compare(0, strPrefix.size(), strPrefix) == 0) n += entry.second - 1;
        return n;
    }
    bool Has(const std::string& strPayload) const {
        std::lock_guard<std::mutex> lock(mtx);
        return mapCounts.count(strPayload) != 0;
    }

private:
    mutable std::mutex mtx;
    std::map<std::string, int> mapCounts;
};

// What the library's callbacks saw.
struct Seen {
    std::atomic<int> nLost{0};
    Tally received;
};

void OnLost(void* pContext, char*) { ++static_cast<Seen*>(pContext)->nLost; }

void OnMessage(void* pContext, char*, void* pPayload, int32_t nLen, int32_t) {
    static_cast<Seen*>(pContext)->received.Add(std::string(static_cast<const char*>(pPayload), nLen));
}

// A plain Paho client (clean session) standing for another application on the broker.
class RawClient {
public:
    RawClient(const Settings& settings, const std::string& strSuffix) {
        const std::string strId = "probe-raw-" + std::to_string(getpid()) + "-" + strSuffix;
        MQTTClient_create(&hClient, settings.strBroker.c_str(), strId.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                          nullptr);
        MQTTClient_setCallbacks(hClient, this, nullptr, &OnArrived, nullptr);
        MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
        opts.keepAliveInterval = 20;
        opts.cleansession = 1;
        opts.MQTTVersion = MQTTVERSION_3_1_1;
        opts.username = settings.strAppKey.c_str();
        opts.password = settings.strAppSecret.c_str();
        opts.connectTimeout = 10;
        rcConnect = MQTTClient_connect(hClient, &opts);
    }
    ~RawClient() {
        if (MQTTClient_isConnected(hClient)) MQTTClient_disconnect(hClient, 1000);
        MQTTClient_destroy(&hClient);
    }
    int Subscribe(const std::string& strTopic, int nQos) {
        return rcConnect != 0 ? rcConnect : MQTTClient_subscribe(hClient, strTopic.c_str(), nQos);
    }
    int Publish(const std::string& strTopic, const std::string& strPayload, int nQos) {
        if (rcConnect != 0) return rcConnect;
        MQTTClient_deliveryToken token = 0;
        int rc = MQTTClient_publish(hClient, strTopic.c_str(), static_cast<int>(strPayload.size()),
                                    strPayload.data(), nQos, 0, &token);
        if (rc == MQTTCLIENT_SUCCESS && nQos > 0) rc = MQTTClient_waitForCompletion(hClient, token, 10000);
        return rc;
    }
    Tally received;
    int rcConnect = -1;

private:
    static int OnArrived(void* pContext, char* szTopic, int, MQTTClient_message* pMessage) {
        static_cast<RawClient*>(pContext)->received.Add(
            std::string(static_cast<const char*>(pMessage->payload), pMessage->payloadlen));
        MQTTClient_freeMessage(&pMessage);
        MQTTClient_free(szTopic);
        return 1;
    }
    MQTTClient hClient = nullptr;
};

// The library's diagnostic log, read back.
class Log {
public:
    explicit Log(std::string strPathIn) : strPath(std::move(strPathIn)) {}
    std::vector<std::string> Lines() const {
        std::vector<std::string> lines;
        std::ifstream in(strPath);
        for (std::string strLine; std::getline(in, strLine);) lines.push_back(strLine);
        return lines;
    }
    size_t Mark() const { return Lines().size(); }
    // Lines from line nFrom on that hold strWhat.
    std::vector<std::string> Matching(const std::string& strWhat, size_t nFrom = 0) const {
        std::vector<std::string> lines = Lines(), found;
        for (size_t i = nFrom; i < lines.size(); ++i)
            if (lines[i].find(strWhat) != std::string::npos) found.push_back(lines[i]);
        return found;
    }

private:
    std::string strPath;
};

// One result line, built key by key.
class Result {
public:
    explicit Result(const std::string& strTry) { out << "result try=" << strTry; }
    template <typename T>
    Result& Add(const std::string& strKey, const T& value) {
        out << ' ' << strKey << '=' << value;
        return *this;
    }
    Result& Ms(const std::string& strKey, double dMs) {
        char sz[32];
        std::snprintf(sz, sizeof sz, "%.0f", dMs);
        return Add(strKey, sz);
    }
    int Print(bool bOk) {
        std::printf("%s ok=%d\n", out.str().c_str(), bOk ? 1 : 0);
        std::fflush(stdout);
        return bOk ? 0 : 1;
    }

private:
    std::ostringstream out;
};

void Note(const std::string& strText) {
    std::printf("note %s\n", strText.c_str());
    std::fflush(stdout);
}

// Shows the lines the library wrote since nFrom, for the report.
void ShowLines(const Log& log, size_t nFrom, const std::string& strWhat = "") {
    for (const std::string& strLine : log.Matching(strWhat, nFrom)) Note("  log: " + strLine);
}

class Probe {
public:
    explicit Probe(const Settings& settingsIn) : settings(settingsIn), log(settingsIn.strLog) {}

    // Initialises and registers; 0 or the failing code.
    int Start() {
        int rc = Quorvane_init_ex(settings.strPlatform.c_str(), settings.strPlatform.c_str());
        if (rc == 0) rc = Quorvane_register(settings.strAppKey.c_str(), settings.strAppSecret.c_str());
        if (rc != 0) Note("init/register failed: " + std::to_string(rc) + " " + Quorvane_strerror(rc));
        return rc;
    }
    void End() {
        Quorvane_disconnect_ex();
        Quorvane_finish();
    }
    int ConnectEx() {
        const ClientCallbacks cb{&seen, &OnLost, &OnMessage};
        return Quorvane_connect_ex(&cb);
    }
    bool Connected() {
        unsigned char bDisconnected = 1;
        return Quorvane_isConnected(&bDisconnected) == 0 && bDisconnected == 0;
    }
    std::string PublicTopic() const { return "/" + settings.strAppKey + "/5"; }
    std::string Unique(const std::string& strWhat) const {
        return strWhat + "-" + std::to_string(getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
    }
    int Errors(size_t nFrom) const { return static_cast<int>(log.Matching("ERROR", nFrom).size()); }

    int TryConnect();
    int TryQos();
    int TryBulk();
    int TryReplace();
    int TryStall();
    int TryStop();
    int TryQos2Again();
    int TryRestart();
    int TryBadFilter();

    const Settings& settings;
    Log log;
    Seen seen;
};

// Connect, subscribe to the public topic (QoS 2), receive a push from another client.
int Probe::TryConnect() {
    Result result("connect");
    auto t0 = Clock::now();
    const int rcConnect = ConnectEx();
    result.Add("rc", rcConnect).Ms("connect_ms", MsSince(t0));
    const size_t nMark = log.Mark();
    t0 = Clock::now();
    const int rcSubscribe = Quorvane_subscribePublic();
    result.Add("subscribe_rc", rcSubscribe).Ms("subscribe_ms", MsSince(t0));
    const auto granted = log.Matching("granted QoS", nMark);
    result.Add("granted_line", granted.size());
    ShowLines(log, nMark, "granted QoS");
    RawClient peer(settings, "pub");
    const std::string strPush = Unique("push");
    t0 = Clock::now();
    const int rcPush = peer.Publish(PublicTopic(), strPush, 1);
    const bool bArrived = WaitFor(10000, [&] { return seen.received.Has(strPush); });
    result.Add("push_rc", rcPush).Add("push_arrived", bArrived ? 1 : 0).Ms("push_ms", MsSince(t0));
    End();
    return result.Print(rcConnect == 0 && rcSubscribe == 0 && bArrived);
}

// Five messages at each QoS, counted at another client for the settle time.
int Probe::TryQos() {
    Result result("qos");
    RawClient peer(settings, "sub");
    const std::string strTopic = "probe/qos/" + std::to_string(getpid());
    const int rcSub = peer.Subscribe(strTopic, 2);
    const size_t nMark = log.Mark();
    const int rcConnect = ConnectEx();
    result.Add("rc", rcConnect).Add("peer_sub_rc", rcSub);
    bool bOk = rcConnect == 0 && rcSub == 0;
    for (int nQos = 0; nQos <= 2; ++nQos)
        for (int i = 0; i < 5; ++i) {
            const std::string strPayload = "q" + std::to_string(nQos) + "-" + std::to_string(i);
            const int rc = Quorvane_publish(strTopic.c_str(), static_cast<int32_t>(strPayload.size()),
                                            strPayload.data(), nQos);
            if (rc != 0) {
                Note("publish QoS " + std::to_string(nQos) + " returned " + std::to_string(rc));
                bOk = false;
            }
        }
    Sleep(settings.nSettleS * 1000);
    for (int nQos = 0; nQos <= 2; ++nQos) {
        const std::string strPrefix = "q" + std::to_string(nQos) + "-";
        const int nArrived = peer.received.Distinct(strPrefix), nDup = peer.received.Duplicates(strPrefix);
        result.Add("q" + std::to_string(nQos), std::to_string(nArrived) + "/5").Add("q" + std::to_string(nQos) + "_dup", nDup);
        // QoS 0 may be lost; QoS 1 and 2 must all arrive; no QoS 2 message twice.
        bOk = bOk && (nQos == 0 || nArrived == 5) && (nQos != 2 || nDup == 0);
    }
    const int nPuback = static_cast<int>(log.Matching("with PUBACK", nMark).size());
    result.Add("puback_error_lines", nPuback).Add("error_lines", Errors(nMark));
    ShowLines(log, nMark, "ERROR");
    End();
    return result.Print(bOk && nPuback <= 1);
}

// 2000 QoS 1, then 2000 QoS 2, as fast as the windows let them in.
int Probe::TryBulk() {
    Result result("bulk");
    RawClient peer(settings, "sub");
    const std::string strTopic = "probe/bulk/" + std::to_string(getpid());
    const int rcSub = peer.Subscribe(strTopic, 2);
    const int rcConnect = ConnectEx();
    result.Add("rc", rcConnect).Add("peer_sub_rc", rcSub);
    bool bOk = rcConnect == 0 && rcSub == 0;
    const size_t nMark = log.Mark();
    const int kCount = 2000;
    for (int nQos = 1; nQos <= 2; ++nQos) {
        const std::string strPrefix = "b" + std::to_string(nQos) + "-";
        const auto t0 = Clock::now();
        double dMaxCallMs = 0;
        int nFailed = 0;
        for (int i = 0; i < kCount; ++i) {
            const std::string strPayload = strPrefix + std::to_string(i);
            const auto tCall = Clock::now();
            const int rc = Quorvane_publish(strTopic.c_str(), static_cast<int32_t>(strPayload.size()),
                                            strPayload.data(), nQos);
            dMaxCallMs = std::max(dMaxCallMs, MsSince(tCall));
            if (rc != 0 && nFailed++ == 0) Note("publish returned " + std::to_string(rc));
        }
        const double dQueuedMs = MsSince(t0);
        WaitFor(60000, [&] { return peer.received.Distinct(strPrefix) >= kCount; });
        const double dAllMs = MsSince(t0);
        Sleep(2000);  // time for a late duplicate
        const int nArrived = peer.received.Distinct(strPrefix);
        const std::string strQ = "qos" + std::to_string(nQos);
        result.Add(strQ, std::to_string(nArrived) + "/" + std::to_string(kCount))
            .Add(strQ + "_dup", peer.received.Duplicates(strPrefix))
            .Add(strQ + "_failed", nFailed)
            .Ms(strQ + "_queued_ms", dQueuedMs)
            .Ms(strQ + "_all_ms", dAllMs)
            .Ms(strQ + "_max_call_ms", dMaxCallMs);
        bOk = bOk && nArrived == kCount && nFailed == 0;
    }
    result.Add("error_lines", Errors(nMark));
    ShowLines(log, nMark, "ERROR");
    End();
    return result.Print(bOk);
}

// connect_ex replacing a connected client 20 times, with reconnection on.
int Probe::TryReplace() {
    Result result("replace");
    Quorvane_setReconnect(200, 2000);
    const size_t nMark = log.Mark();
    double dMaxMs = 0, dSumMs = 0;
    int nFailed = 0;
    const int kTimes = 21;  // the first connects, the 20 after it replace
    for (int i = 0; i < kTimes; ++i) {
        const auto t0 = Clock::now();
        const int rc = ConnectEx();
        const double dMs = MsSince(t0);
        dMaxMs = std::max(dMaxMs, dMs);
        dSumMs += dMs;
        if (rc != 0) {
            ++nFailed;
            Note("connect_ex " + std::to_string(i) + " returned " + std::to_string(rc));
        }
    }
    Sleep(3000);  // a loss or a reconnection would show by now
    const bool bConnected = Connected();
    const int nAttempts = static_cast<int>(log.Matching("reconnect attempt", nMark).size());
    result.Add("failed", nFailed)
        .Ms("avg_ms", dSumMs / kTimes)
        .Ms("max_ms", dMaxMs)
        .Add("lost_callbacks", seen.nLost.load())
        .Add("reconnect_attempt_lines", nAttempts)
        .Add("connected_after", bConnected ? 1 : 0)
        .Add("error_lines", Errors(nMark));
    ShowLines(log, nMark, "ERROR");
    ShowLines(log, nMark, "reconnect attempt");
    Quorvane_setReconnect(0, 0);
    End();
    return result.Print(nFailed == 0 && seen.nLost == 0 && nAttempts == 0 && bConnected);
}

// The broker stopped (SIGSTOP) while 1 KiB QoS 1 messages are published in a loop.
int Probe::TryStall() {
    Result result("stall");
    if (settings.nBrokerPid <= 0) {
        Note("stall needs --broker-pid");
        return result.Print(false);
    }
    const int rcConnect = ConnectEx();
    const size_t nMark = log.Mark();
    const std::string strPayload(1024, 'x');
    const std::string strTopic = "probe/stall/" + std::to_string(getpid());
    std::map<int, int> mapCodes;
    double dMaxCallMs = 0;
    int nSlow = 0, nAfterLoss = 0;
    const auto tStart = Clock::now();
    Clock::time_point tStop{}, tLost{};
    bool bStopped = false;
    // One second of publishing with the broker running, then at most 200 s with it stopped
    // (the keep-alive notices a broker that answers nothing about 2.5 intervals after its
    // last answer, 150 s by default); a few calls after the loss show what publishing
    // answers then.
    while (MsSince(tStart) < 201000 && nAfterLoss < 20) {
        if (!bStopped && MsSince(tStart) >= 1000) {
            kill(settings.nBrokerPid, SIGSTOP);
            tStop = Clock::now();
            bStopped = true;
        }
        const auto tCall = Clock::now();
        const int rc = Quorvane_publish(strTopic.c_str(), 1024, strPayload.data(), 1);
        const double dMs = MsSince(tCall);
        dMaxCallMs = std::max(dMaxCallMs, dMs);
        nSlow += dMs > 11000;
        ++mapCodes[rc];
        if (seen.nLost > 0) {
            if (tLost == Clock::time_point{}) tLost = Clock::now();
            ++nAfterLoss;
        }
        if (rc != 0) Sleep(10);
    }
    kill(settings.nBrokerPid, SIGCONT);
    std::string strCodes;
    for (const auto& entry : mapCodes) strCodes += (strCodes.empty() ? "" : ",") + std::to_string(entry.first) + ":" + std::to_string(entry.second);
    result.Add("rc", rcConnect)
        .Ms("max_call_ms", dMaxCallMs)
        .Add("calls_over_11s", nSlow)
        .Add("codes", strCodes)
        .Add("lost_callbacks", seen.nLost.load());
    if (seen.nLost > 0) result.Ms("loss_after_stop_ms", std::chrono::duration<double, std::milli>(tLost - tStop).count());
    result.Add("error_lines", Errors(nMark));
    ShowLines(log, nMark, "ERROR");
    ShowLines(log, nMark, "connectionLost");
    End();
    return result.Print(rcConnect == 0 && nSlow == 0 && seen.nLost > 0);
}

// disconnect_ex, destroy and finish right after a QoS 2 publish.
int Probe::TryStop() {
    Result result("stop");
    bool bOk = true;
    const std::string strPayload = "stop-qos2";
    const char* kNames[] = {"disconnect_ex", "destroy", "finish"};
    for (int nWay = 0; nWay < 3; ++nWay) {
        if (nWay == 2 && Quorvane_init_ex(settings.strPlatform.c_str(), settings.strPlatform.c_str()) != 0) bOk = false;
        const int rc = ConnectEx();
        const int rcPublish = Quorvane_publish("probe/stop", static_cast<int32_t>(strPayload.size()), strPayload.data(), 2);
        const auto t0 = Clock::now();
        if (nWay == 0) Quorvane_disconnect_ex();
        else if (nWay == 1) Quorvane_destroy();
        else Quorvane_finish();
        const double dMs = MsSince(t0);
        result.Ms(std::string(kNames[nWay]) + "_ms", dMs);
        if (rc != 0 || rcPublish != 0) {
            Note(std::string(kNames[nWay]) + ": connect_ex " + std::to_string(rc) + ", publish " + std::to_string(rcPublish));
            bOk = false;
        }
        bOk = bOk && dMs < 1000;
    }
    // After finish the client is still there (finish leaves the channel); end it.
    const auto t0 = Clock::now();
    Quorvane_disconnect_ex();
    result.Ms("then_disconnect_ex_ms", MsSince(t0));
    Quorvane_finish();
    return result.Print(bOk);
}

// Five QoS 2 messages, then three times: disconnect, connect, two more. Each message must
// arrive once (a broker that answered one with PUBACK has taken it).
int Probe::TryQos2Again() {
    Result result("qos2again");
    RawClient peer(settings, "sub");
    const std::string strTopic = "probe/again/" + std::to_string(getpid());
    const int rcSub = peer.Subscribe(strTopic, 2);
    const int rcConnect = ConnectEx();
    const size_t nMark = log.Mark();
    bool bOk = rcConnect == 0 && rcSub == 0;
    for (int i = 0; i < 5; ++i) {
        const std::string strPayload = "again-" + std::to_string(i);
        bOk = Quorvane_publish(strTopic.c_str(), static_cast<int32_t>(strPayload.size()), strPayload.data(), 2) == 0 && bOk;
    }
    Sleep(3000);
    std::string strDupsPerRound = std::to_string(peer.received.Duplicates("again-"));
    for (int nRound = 0; nRound < 3; ++nRound) {
        const int rcDisconnect = Quorvane_disconnect();
        const int rcAgain = Quorvane_connect();
        if (rcDisconnect != 0 || rcAgain != 0) {
            Note("disconnect " + std::to_string(rcDisconnect) + ", connect " + std::to_string(rcAgain));
            bOk = false;
        }
        // Two more on each connection: the first QoS 2 messages of a connection go out at
        // QoS 2 until the PUBACK is noticed.
        for (int i = 0; i < 2; ++i) {
            const std::string strPayload = "again-" + std::to_string(nRound) + "-" + std::to_string(i);
            bOk = Quorvane_publish(strTopic.c_str(), static_cast<int32_t>(strPayload.size()), strPayload.data(), 2) == 0 && bOk;
        }
        Sleep(3000);
        strDupsPerRound += "," + std::to_string(peer.received.Duplicates("again-"));
    }
    const int kSent = 5 + 3 * 2;
    const int nArrived = peer.received.Distinct("again-"), nDup = peer.received.Duplicates("again-");
    result.Add("rc", rcConnect).Add("arrived", std::to_string(nArrived) + "/" + std::to_string(kSent)).Add("dup", nDup)
        .Add("dup_after_each_reconnect", strDupsPerRound).Add("error_lines", Errors(nMark));
    ShowLines(log, nMark, "ERROR");
    End();
    return result.Print(bOk && nArrived == kSent && nDup == 0);
}

// The broker killed and restarted (by the script) with reconnection on.
int Probe::TryRestart() {
    Result result("restart");
    Quorvane_setReconnect(500, 4000);
    const int rcConnect = ConnectEx();
    const int rcSubscribe = Quorvane_subscribePublic();
    const size_t nMark = log.Mark();
    std::printf("ready for restart\n");
    std::fflush(stdout);
    const bool bGo = WaitFor(180000, [&] { return std::ifstream(settings.strGoFile).good(); });
    const auto tGo = Clock::now();
    const bool bLost = WaitFor(30000, [&] { return seen.nLost > 0; });
    const bool bBack = bLost && WaitFor(90000, [&] { return Connected(); });
    result.Add("rc", rcConnect).Add("subscribe_rc", rcSubscribe).Add("lost_callbacks", seen.nLost.load())
        .Ms("back_after_restart_ms", bBack ? MsSince(tGo) : -1);
    // The push may arrive a moment after the reconnect, while the topics are subscribed again.
    WaitFor(10000, [&] { return !log.Matching("reconnected after", nMark).empty(); });
    const int nResubscribed = static_cast<int>(log.Matching("subscribing /", nMark).size());
    RawClient peer(settings, "pub");
    const std::string strPush = Unique("after-restart");
    const int rcPush = peer.Publish(PublicTopic(), strPush, 1);
    const bool bArrived = WaitFor(10000, [&] { return seen.received.Has(strPush); });
    result.Add("resubscribe_lines", nResubscribed).Add("push_rc", rcPush).Add("push_arrived", bArrived ? 1 : 0)
        .Add("error_lines", Errors(nMark));
    ShowLines(log, nMark, "reconnect");
    ShowLines(log, nMark, "subscrib");
    ShowLines(log, nMark, "ERROR");
    Quorvane_setReconnect(0, 0);
    End();
    return result.Print(bGo && rcConnect == 0 && rcSubscribe == 0 && bBack && bArrived);
}

// An invalid filter: an error code, and a line saying what happened.
int Probe::TryBadFilter() {
    Result result("badfilter");
    const int rcConnect = ConnectEx();
    const size_t nMark = log.Mark();
    const auto t0 = Clock::now();
    const int rc = Quorvane_subscribe("a/#/b", 1);
    result.Add("rc", rcConnect).Add("subscribe_rc", rc).Ms("subscribe_ms", MsSince(t0));
    Sleep(2000);
    bool bTaken = false;
    if (rc == 0) {
        // The library passes the filter unchanged: a broker that grants it may read it as a
        // wildcard of its own (RabbitMQ's "#" matches any number of levels anywhere).
        RawClient peer(settings, "pub");
        const std::string strPayload = Unique("filter");
        peer.Publish("a/x/b", strPayload, 1);
        bTaken = WaitFor(3000, [&] { return seen.received.Has(strPayload); });
        result.Add("a_x_b_delivered", bTaken ? 1 : 0);
    }
    result.Add("connected_after", Connected() ? 1 : 0).Add("lost_callbacks", seen.nLost.load())
        .Add("error_lines", Errors(nMark));
    Note(std::string("strerror: ") + Quorvane_strerror(rc));
    ShowLines(log, nMark);
    End();
    // Refused with a line saying so, or granted by a broker that really took it.
    return result.Print(rcConnect == 0 && ((rc != 0 && Errors(nMark) > 0) || bTaken));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: broker_probe TRY --platform URL --broker URI --app-key K --app-secret S --log FILE\n");
        return 2;
    }
    const std::string strTry = argv[1];
    const qvbench::Options options(argc, argv, 2);
    Settings settings;
    settings.strPlatform = options.Text("platform");
    settings.strBroker = options.Text("broker");
    settings.strAppKey = options.Text("app-key", "guest");
    settings.strAppSecret = options.Text("app-secret", "guest");
    settings.strLog = options.Text("log");
    settings.strGoFile = options.Text("go-file");
    settings.nBrokerPid = static_cast<pid_t>(options.Number("broker-pid", 0));
    settings.nSettleS = static_cast<int>(options.Number("settle", 35));
    // Set before the library's first call, which reads them; a device of its own per try,
    // so that no try finds the session of another.
    setenv("QUORVANE_DEBUG_OUTPUT", settings.strLog.c_str(), 1);
    setenv("QUORVANE_ALLOW_HTTP", "1", 1);
    setenv("QUORVANE_ALLOW_PLAINTEXT", "1", 1);
    setenv("QUORVANE_DEVICE_SIGNATURE", ("broker-probe-" + strTry).c_str(), 1);

    Probe probe(settings);
    if (probe.Start() != 0) return Result(strTry).Add("register", "failed").Print(false);
    const std::map<std::string, int (Probe::*)()> tries = {
        {"connect", &Probe::TryConnect}, {"qos", &Probe::TryQos},         {"bulk", &Probe::TryBulk},
        {"replace", &Probe::TryReplace}, {"stall", &Probe::TryStall},     {"stop", &Probe::TryStop},
        {"restart", &Probe::TryRestart}, {"qos2again", &Probe::TryQos2Again}, {"badfilter", &Probe::TryBadFilter}};
    const auto it = tries.find(strTry);
    if (it == tries.end()) {
        std::fprintf(stderr, "broker_probe: unknown try %s\n", strTry.c_str());
        return 2;
    }
    return (probe.*(it->second))();
}
