// UTF-8 to code page conversion of typical platform answers: the validating UTF-8 path and
// the iconv path, on a short registration answer, a tags answer with non-ASCII text and a
// large answer; and what the library does with a tags answer, parse it and convert the tags.
#include <benchmark/benchmark.h>

#include <string>

#include "PlatformResponse.h"
#include "PushDataAccess.h"
#include "Utf8ToAnsi.h"
#include "code_page.h"

namespace {

const std::string kRegisterAnswer =
    "{\"status\":200,\"message\":\"success\",\"data\":{\"clientId\":\"c2f0a8d4e61b4f7c9a3e\","
    "\"mqtts\":\"ssl://push.example.com:8883\"}}";
// Tags with accented Latin letters and Chinese characters.
const std::string kTagsAnswer =
    "{\"status\":200,\"message\":\"ok\",\"data\":{\"tags\":[\"caf\xc3\xa9\",\"m\xc3\xbcnchen\","
    "\"\xe5\x8c\x97\xe4\xba\xac\",\"\xe4\xb8\x8a\xe6\xb5\xb7\",\"vip\"]}}";

std::string LargeAnswer() {
    std::string strAnswer = "{\"status\":200,\"data\":{\"tags\":[";
    while (strAnswer.size() < 16384) strAnswer += "\"caf\xc3\xa9-\xe5\x8c\x97\xe4\xba\xac\",";
    strAnswer += "\"end\"]}}";
    return strAnswer;
}

const std::string& InputFor(int nInput) {
    static const std::string strLarge = LargeAnswer();
    switch (nInput) {
        case 0: return kRegisterAnswer;
        case 1: return kTagsAnswer;
        default: return strLarge;
    }
}

const char* const kCodePages[] = {"UTF-8", "ISO-8859-1", "GBK"};

// Arguments: code page index, input index (0 register, 1 tags, 2 large).
void BM_Convert(benchmark::State& state) {
    static CCodePageConverter utf8(kCodePages[0]);
    static CCodePageConverter latin1(kCodePages[1]);
    static CCodePageConverter gbk(kCodePages[2]);
    CCodePageConverter* const converters[] = {&utf8, &latin1, &gbk};
    CCodePageConverter& converter = *converters[state.range(0)];
    const std::string& strInput = InputFor(static_cast<int>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(converter.Convert(strInput.c_str()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strInput.size()));
    state.SetLabel(std::string(kCodePages[state.range(0)]));
}
BENCHMARK(BM_Convert)->ArgsProduct({{0, 1, 2}, {0, 1, 2}});
// Several threads on one converter: all but one open a descriptor of their own.
BENCHMARK(BM_Convert)->Args({1, 0})->Threads(4);

// The process-wide conversion of one whole text.
void BM_Utf8ToAnsiString(benchmark::State& state) {
    const std::string& strInput = InputFor(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(Utf8ToAnsiString(strInput.c_str()));
    state.SetLabel(CodePageName());
}
BENCHMARK(BM_Utf8ToAnsiString)->DenseRange(0, 2);

// A getTags answer of about 16 KiB, "data" an array of Latin and Chinese tags.
std::string LargeTagsAnswer() {
    std::string strAnswer = "{\"status\":200,\"message\":\"ok\",\"data\":[";
    while (strAnswer.size() < 16384) strAnswer += "\"caf\xc3\xa9-\xe5\x8c\x97\xe4\xba\xac\",";
    return strAnswer + "\"end\"]}";
}

// What the library does with a tags answer, with the process-wide setting: the check parses
// the UTF-8 text, the reader joins the tags and converts them to the code page.
void BM_CheckAndReadTags(benchmark::State& state) {
    static const std::string strAnswer = LargeTagsAnswer();
    for (auto _ : state) {
        PlatformResponse response;
        std::string strTags;
        if (CheckResponseFromPlatform(strAnswer.c_str(), response) != 0 ||
            ParseTagsFromPlatform(response.jvData, strTags) != 0) {
            state.SkipWithError("the answer was refused");
            break;
        }
        benchmark::DoNotOptimize(strTags);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * strAnswer.size()));
    state.SetLabel(CodePageName());
}
BENCHMARK(BM_CheckAndReadTags);

}  // namespace

BENCHMARK_MAIN();
