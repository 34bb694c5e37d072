// MQTT benchmarks of the library against Paho MQTT C used directly; bench/run drives them.
// Built twice: bench_mqtt (--impl lib) and bench_mqtt_raw (--impl raw, linked to Paho only).
//
//   bench_mqtt recv    --impl lib|raw --qos Q --size B --count N --tag T [--rss-at N]
//                      [--timeout-ms MS] <servers>
//       subscribes, prints "ready", counts this round's messages (each once) until N have
//       arrived or the time is up, then prints messages/s and CPU µs per message.
//   bench_mqtt feed    --qos Q --size B --count N --tag T [--timeout-ms MS] <servers>
//       publishes N messages of B bytes to the app's public topic with a raw Paho client.
//   bench_mqtt publish --impl lib|raw --qos Q --size B --count N --tag T [--timeout-ms MS]
//                      <servers>
//       publishes N messages as fast as the in-flight window lets it to the app's public
//       topic, tagged as the feed tags them, so that a "recv --impl raw" of the same tag
//       counts what arrives; messages/s.
//   bench_mqtt latency --impl lib|raw --qos Q --rate R --count N [--timeout-ms MS] <servers>
//       a raw publisher in this process sends R messages/s to the receiver under test;
//       median and 99th percentile from publish to the callback, in µs.
//
// <servers>: --platform URL --broker URI --ca FILE --app-key K --app-secret S
// Every run ends within its time-out (default 60 s) and then reports what it got.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "MqttPeers.h"

using namespace qvbench;

namespace {

// Counts one round's messages, each sequence number once.
class Counter {
public:
    Counter(const std::string& strTagIn, long nExpectedIn, long nRssAtIn)
        : strTag(strTagIn), nExpected(nExpectedIn), nRssAt(nRssAtIn), vecSeen(static_cast<size_t>(nExpectedIn), 0) {}

    void OnPayload(const void* pPayload, int nLen) {
        PayloadHeader header{};
        if (!ReadHeader(pPayload, static_cast<size_t>(nLen), strTag, header)) return;
        if (header.nSequence >= vecSeen.size() || vecSeen[header.nSequence] != 0) return;
        vecSeen[header.nSequence] = 1;
        const long nNow = ++nReceived;
        nLastArrivalNs.store(NowNanoseconds(), std::memory_order_relaxed);
        if (nNow == 1) {
            dFirst = NowSeconds();
            dCpuFirst = ProcessCpuSeconds();
        }
        if (nNow == nRssAt) nRssAtKib = ResidentKib();
        if (nNow == nExpected) {
            dLast = NowSeconds();
            dCpuLast = ProcessCpuSeconds();
            std::lock_guard<std::mutex> lock(mtx);
            bDone = true;
            cv.notify_all();
        }
    }
    // Waits until all have arrived; gives up at the time-out, or when messages have stopped
    // coming for dIdleSeconds (a QoS 0 message the broker dropped never comes).
    bool WaitDone(double dTimeoutSeconds, double dIdleSeconds) {
        const double dDeadline = NowSeconds() + dTimeoutSeconds;
        std::unique_lock<std::mutex> lock(mtx);
        while (!bDone) {
            cv.wait_for(lock, std::chrono::milliseconds(100));
            if (bDone) break;
            const long long nLast = nLastArrivalNs.load(std::memory_order_relaxed);
            if (NowSeconds() > dDeadline) return false;
            if (nLast != 0 && static_cast<double>(NowNanoseconds() - nLast) * 1e-9 > dIdleSeconds) return false;
        }
        return true;
    }

    const std::string strTag;
    const long nExpected, nRssAt;
    std::vector<unsigned char> vecSeen;  // written on the MQTT thread only
    std::atomic<long> nReceived{0};
    std::atomic<long long> nLastArrivalNs{0};
    double dFirst = 0, dLast = 0, dCpuFirst = 0, dCpuLast = 0;
    long nRssAtKib = -1;
    std::mutex mtx;
    std::condition_variable cv;
    bool bDone = false;
};

// "raw", or "lib" in bench_mqtt; bench_mqtt_raw, built with QVBENCH_RAW_ONLY, holds Paho
// alone, so that the raw figures (its memory above all) are those of a Paho program.
std::unique_ptr<Peer> MakePeer(const std::string& strImpl, const Endpoints& servers, const std::string& strClientId) {
    if (strImpl == "raw") return MakeRawPeer(servers, strClientId);
#ifndef QVBENCH_RAW_ONLY
    if (strImpl == "lib") return MakeLibraryPeer(servers);
#endif
    return nullptr;
}

int Fail(const char* szWhat, int rc) {
    Result().Add("error", szWhat).Add("rc", rc).Print();
    return 1;
}

int Receive(const Options& opts) {
    const Endpoints servers = opts.Servers();
    const std::string strTag = opts.Text("tag", "round000");
    const long nCount = opts.Number("count", 10000);
    const double dTimeout = static_cast<double>(opts.Number("timeout-ms", 60000)) / 1000.0;
    const std::string strImpl = opts.Text("impl", "lib");
    Counter counter(strTag, nCount, opts.Number("rss-at", 0));
    auto peer = MakePeer(strImpl, servers, "bench-raw-recv-" + strTag);
    if (!peer) return Fail("bad --impl", 0);
    const int rc = peer->Start([&counter](const void* p, int n) { counter.OnPayload(p, n); });
    if (rc != 0) return Fail("start", rc);
    std::printf("ready\n");
    std::fflush(stdout);
    const bool bAll = counter.WaitDone(dTimeout, static_cast<double>(opts.Number("idle-ms", 3000)) / 1000.0);
    const long nReceived = counter.nReceived.load();
    if (!bAll) {
        // Count up to the last arrival; the CPU time spent idle since then is next to none.
        counter.dLast = static_cast<double>(counter.nLastArrivalNs.load()) * 1e-9;
        counter.dCpuLast = ProcessCpuSeconds();
    }
    const long nRssEndKib = ResidentKib();
    const double dSpan = counter.dLast - counter.dFirst;
    const double dCpu = counter.dCpuLast - counter.dCpuFirst;
    Result result;
    result.Add("impl", strImpl).Add("received", nReceived).Add("lost", nCount - nReceived);
    // Rates over the interval from the first message to the last.
    result.Add("rate", nReceived > 1 && dSpan > 0 ? static_cast<double>(nReceived - 1) / dSpan : 0.0);
    result.Add("cpu_us", nReceived > 1 ? dCpu * 1e6 / static_cast<double>(nReceived - 1) : 0.0);
    result.Add("rss_at_kib", counter.nRssAtKib).Add("rss_end_kib", nRssEndKib);
    peer->Stop();
    result.Print();
    return 0;
}

int Feed(const Options& opts) {
    const Endpoints servers = opts.Servers();
    const std::string strTag = opts.Text("tag", "round000");
    const long nCount = opts.Number("count", 10000);
    const int nQos = static_cast<int>(opts.Number("qos", 0));
    const size_t nSize = std::max<size_t>(kMinPayload, static_cast<size_t>(opts.Number("size", 16)));
    const double dDeadline = NowSeconds() + static_cast<double>(opts.Number("timeout-ms", 60000)) / 1000.0;
    RawPublisher publisher(servers, "bench-feed-" + strTag);
    const int rcConnect = publisher.Connect();
    if (rcConnect != 0) return Fail("connect", rcConnect);
    std::vector<char> vecPayload(nSize, 'p');
    const std::string strTopic = PublicTopic(servers);
    const double dStart = NowSeconds();
    long nSent = 0;
    int rc = 0;
    for (; nSent < nCount && NowSeconds() < dDeadline; ++nSent) {
        WriteHeader(vecPayload.data(), nSize, strTag, static_cast<unsigned int>(nSent), 0);
        rc = publisher.Publish(strTopic, vecPayload.data(), static_cast<int>(nSize), nQos, dDeadline);
        if (rc != 0) break;
    }
    const bool bAcked = publisher.WaitForAcks(dDeadline);
    const double dSpan = NowSeconds() - dStart;
    publisher.Disconnect();
    Result().Add("sent", nSent).Add("rc", rc).Add("acked", bAcked ? 1 : 0).Add("rate", nSent / dSpan).Print();
    return rc == 0 ? 0 : 1;
}

int Publish(const Options& opts) {
    const Endpoints servers = opts.Servers();
    const std::string strImpl = opts.Text("impl", "lib");
    const std::string strTag = opts.Text("tag", "round000");
    const long nCount = opts.Number("count", 10000);
    const int nQos = static_cast<int>(opts.Number("qos", 0));
    const size_t nSize = std::max<size_t>(kMinPayload, static_cast<size_t>(opts.Number("size", 16)));
    const double dDeadline = NowSeconds() + static_cast<double>(opts.Number("timeout-ms", 60000)) / 1000.0;
    auto peer = MakePeer(strImpl, servers, "bench-raw-pub-" + strTag);
    if (!peer) return Fail("bad --impl", 0);
    const int rcStart = peer->Start(nullptr);
    if (rcStart != 0) return Fail("start", rcStart);
    std::vector<char> vecPayload(nSize, 'q');
    const std::string strTopic = PublicTopic(servers);
    const double dStart = NowSeconds();
    long nSent = 0;
    int rc = 0;
    while (nSent < nCount && NowSeconds() < dDeadline) {
        WriteHeader(vecPayload.data(), nSize, strTag, static_cast<unsigned int>(nSent), 0);
        rc = peer->Publish(strTopic, vecPayload.data(), static_cast<int>(nSize), nQos);
        if (rc == Peer::kWindowFull) {
            // The same short pause on both sides while the window is full.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            continue;
        }
        if (rc != 0) break;
        ++nSent;
    }
    const double dSpan = NowSeconds() - dStart;
    peer->Stop();
    Result().Add("impl", strImpl).Add("sent", nSent).Add("rc", rc).Add("rate", nSent / dSpan).Print();
    return rc == 0 && nSent == nCount ? 0 : 1;
}

int Latency(const Options& opts) {
    const Endpoints servers = opts.Servers();
    const std::string strImpl = opts.Text("impl", "lib");
    const std::string strTag = opts.Text("tag", "round000");
    const long nCount = opts.Number("count", 5000);
    const long nRate = std::max(1L, opts.Number("rate", 1000));
    const int nQos = static_cast<int>(opts.Number("qos", 0));
    const double dDeadline = NowSeconds() + static_cast<double>(opts.Number("timeout-ms", 60000)) / 1000.0;

    std::mutex mtx;
    std::vector<long long> vecNs;
    vecNs.reserve(static_cast<size_t>(nCount));
    auto peer = MakePeer(strImpl, servers, "bench-raw-lat-" + strTag);
    if (!peer) return Fail("bad --impl", 0);
    const int rcStart = peer->Start([&](const void* pPayload, int nLen) {
        const long long nNow = NowNanoseconds();
        PayloadHeader header{};
        if (!ReadHeader(pPayload, static_cast<size_t>(nLen), strTag, header)) return;
        std::lock_guard<std::mutex> lock(mtx);
        vecNs.push_back(nNow - header.nSentNs);
    });
    if (rcStart != 0) return Fail("start", rcStart);
    RawPublisher publisher(servers, "bench-lat-feed-" + strTag);
    const int rcConnect = publisher.Connect();
    if (rcConnect != 0) return Fail("connect", rcConnect);
    const std::string strTopic = PublicTopic(servers);
    char aPayload[sizeof(PayloadHeader)];
    const long long nStart = NowNanoseconds();
    const long long nStepNs = 1000000000LL / nRate;
    for (long i = 0; i < nCount && NowSeconds() < dDeadline; ++i) {
        const long long nDue = nStart + i * nStepNs;
        long long nNow = NowNanoseconds();
        if (nNow < nDue) std::this_thread::sleep_for(std::chrono::nanoseconds(nDue - nNow));
        WriteHeader(aPayload, sizeof(aPayload), strTag, static_cast<unsigned int>(i), NowNanoseconds());
        if (publisher.Publish(strTopic, aPayload, sizeof(aPayload), nQos, dDeadline) != 0) break;
    }
    // Let the last messages arrive.
    while (NowSeconds() < dDeadline) {
        {
            std::lock_guard<std::mutex> lock(mtx);
            if (static_cast<long>(vecNs.size()) >= nCount) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    publisher.Disconnect();
    peer->Stop();
    std::lock_guard<std::mutex> lock(mtx);
    std::sort(vecNs.begin(), vecNs.end());
    auto at = [&](double dQuantile) {
        if (vecNs.empty()) return 0.0;
        const size_t i = std::min(vecNs.size() - 1, static_cast<size_t>(dQuantile * static_cast<double>(vecNs.size())));
        return static_cast<double>(vecNs[i]) / 1000.0;
    };
    Result().Add("impl", strImpl).Add("received", vecNs.size()).Add("p50_us", at(0.5)).Add("p99_us", at(0.99)).Print();
    return 0;
}

// Connected and subscribed with nothing sent: how often the process wakes (its threads'
// voluntary context switches, the main thread's one sleep included) and the CPU it spends.
int Idle(const Options& opts) {
    const Endpoints servers = opts.Servers();
    const std::string strImpl = opts.Text("impl", "lib");
    const long nSeconds = opts.Number("seconds", 20);
    auto peer = MakePeer(strImpl, servers, "bench-raw-idle-" + opts.Text("tag", "round000"));
    if (!peer) return Fail("bad --impl", 0);
    const int rc = peer->Start([](const void*, int) {});
    if (rc != 0) return Fail("start", rc);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the connect's own work settles
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const double dCpuBefore = ProcessCpuSeconds();
    const double dStart = NowSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(nSeconds));
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    const double dSpan = NowSeconds() - dStart;
    const double dCpu = ProcessCpuSeconds() - dCpuBefore;
    Result()
        .Add("impl", strImpl)
        .Add("wakeups_per_s", static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / dSpan)
        .Add("cpu_ms_per_min", dCpu * 1000.0 * 60.0 / dSpan)
        .Print();
    peer->Stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_mqtt recv|feed|publish|latency|idle --name value ... (see the source)\n");
        return 2;
    }
    const std::string strMode = argv[1];
    const Options opts(argc, argv, 2);
    if (strMode == "recv") return Receive(opts);
    if (strMode == "feed") return Feed(opts);
    if (strMode == "publish") return Publish(opts);
    if (strMode == "latency") return Latency(opts);
    if (strMode == "idle") return Idle(opts);
    std::fprintf(stderr, "bench_mqtt: unknown mode %s\n", strMode.c_str());
    return 2;
}
