// The CPU side of one platform call, without the network: building and serialising the
// form fields, and checking a typical answer with each form of the response check.
#include <benchmark/benchmark.h>

#include <string>

#include "ParamMap.h"
#include "PlatformResponse.h"

namespace {

const char kRegisterAnswer[] =
    "{\"status\":200,\"message\":\"success\",\"data\":{\"clientId\":\"c2f0a8d4e61b4f7c9a3e\","
    "\"mqtts\":\"ssl://push.example.com:8883\"}}";
const char kGrantAnswer[] = "{\"status\":200,\"ticket\":\"7705edb378b19a25e9946927bfb49409\"}";
// The status is a JSON string here, while the two answers above carry it as a number, so the
// checks are timed on both forms.
const char kRevokeAnswer[] = "{\"status\":\"200\"}";

void BM_SerializeRegistrationFields(benchmark::State& state) {
    for (auto _ : state) {
        // The map is built inside the loop, so filling and destroying it are timed together with
        // the serialising.
        ParamMap params;
        params.AddParam("appKey", std::string("a1b2c3d4e5f6"));
        params.AddParam("token", std::string("907215"));
        params.AddParam("mac", std::string("0cc175b9c0f1b6a831c399e269772661"));
        params.AddParam("clientType", 5);
        params.AddParam("version", std::string("v1.3.0"));
        benchmark::DoNotOptimize(SerializeParams(params));
    }
}
BENCHMARK(BM_SerializeRegistrationFields);

// Values that need escaping take the slower path of the serialiser.
void BM_SerializeEscapedAlias(benchmark::State& state) {
    // Every character is "&", the separator of form fields, so none can be sent as it stands. The
    // text is made once, before the loop, to keep its allocation out of the timing.
    const std::string strAlias(static_cast<size_t>(state.range(0)), '&');
    for (auto _ : state) {
        ParamMap params;
        params.AddParam("appKey", std::string("a1b2c3d4e5f6"));
        params.AddParam("clientId", std::string("c2f0a8d4e61b4f7c9a3e"));
        params.AddParam("alias", strAlias.c_str());
        benchmark::DoNotOptimize(SerializeParams(params));
    }
    // Counts only the alias before escaping: 1000 iterations at 4096 give 4,096,000 bytes,
    // whatever the length of the serialised form.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SerializeEscapedAlias)->Arg(16)->Arg(4096);

void BM_CheckRegistrationAnswer(benchmark::State& state) {
    for (auto _ : state) {
        // A fresh object for each iteration keeps one parse from reusing what the last one stored.
        PlatformResponse response;
        benchmark::DoNotOptimize(CheckResponseFromPlatform(kRegisterAnswer, response));
    }
}
BENCHMARK(BM_CheckRegistrationAnswer);

void BM_CheckGrantAnswer(benchmark::State& state) {
    for (auto _ : state) {
        // The argument's type selects the overload that reads a ticket answer.
        TicketResponse response;
        benchmark::DoNotOptimize(CheckResponseFromPlatform(kGrantAnswer, response));
    }
}
BENCHMARK(BM_CheckGrantAnswer);

void BM_CheckRevokeAnswer(benchmark::State& state) {
    // The one-argument form has no object to fill, so only the verdict is kept from being
    // optimised away.
    for (auto _ : state) benchmark::DoNotOptimize(CheckResponseFromPlatform(kRevokeAnswer));
}
BENCHMARK(BM_CheckRevokeAnswer);

}  // namespace

BENCHMARK_MAIN();
