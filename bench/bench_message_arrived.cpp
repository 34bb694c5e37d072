// The path of one arriving message on the MQTT library's thread: the trampoline finds its
// client under the channel's lock, calls the application's callback, writes its line and
// frees the message.
// The message is built here as the MQTT library would hand it over.
#include <MQTTClient.h>
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "MQTTClientManager.h"
#include "Trampolines.h"

namespace {

void CountBytes(void* pContext, char*, void*, int32_t nPayloadLen, int32_t) {
    *static_cast<int64_t*>(pContext) += nPayloadLen;
}

void BM_MessageArrived(benchmark::State& state) {
    // A client record as the channel keeps it, known to the trampolines by its id; the
    // message needs no connection.
    constexpr uint64_t kId = uint64_t{1} << 40;
    CMQTTClientWrapper client(kId, "bench-client", "tcp://127.0.0.1:1");
    int64_t nBytes = 0;
    client.pContext = &nBytes;
    client.fnMessageArrived = &CountBytes;
    CMQTTClientManager& manager = CMQTTClientManager::Instance();
    {
        std::lock_guard<std::mutex> lock(manager.mtx);
        manager.mapClients[kId] = &client;
    }

    const char szTopic[] = "/a1b2c3d4e5f6/5";
    const int nPayloadLen = static_cast<int>(state.range(0));
    for (auto _ : state) {
        // What the MQTT library allocates for each message; the trampoline frees it.
        auto* pMessage = static_cast<MQTTClient_message*>(std::malloc(sizeof(MQTTClient_message)));
        const MQTTClient_message initial = MQTTClient_message_initializer;
        *pMessage = initial;
        pMessage->payload = std::malloc(static_cast<size_t>(nPayloadLen) + 1);
        std::memset(pMessage->payload, 'x', static_cast<size_t>(nPayloadLen));
        pMessage->payloadlen = nPayloadLen;
        pMessage->qos = 1;
        char* szTopicCopy = static_cast<char*>(std::malloc(sizeof(szTopic)));
        std::memcpy(szTopicCopy, szTopic, sizeof(szTopic));
        benchmark::DoNotOptimize(
            OnMessageArrived(TrampolineContext(kId), szTopicCopy, static_cast<int>(sizeof(szTopic) - 1), pMessage));
    }
    {
        std::lock_guard<std::mutex> lock(manager.mtx);
        manager.mapClients.erase(kId);
    }
    benchmark::DoNotOptimize(nBytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * nPayloadLen);
}
BENCHMARK(BM_MessageArrived)->Arg(64)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
