// LogPrint cost: a typical line with the log closed and with it started on a log4cxx file
// appender (writing each line at once, or buffered), and a line whose topic holds a line
// feed (escaped). Built twice: with the debugger output discarded, and appended to a file
// (QUORVANE_BENCH_DEBUG_OUTPUT_TO_FILE), where BM_WriteOfALineAlone measures the one write()
// per line on its own: what a line costs beyond it is the library's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "LogPrint.h"
#include "ravetta.h"

namespace {

// Set by main before the benchmarks run; StartLog places its configuration and the appender's
// output here.
std::string strBenchDir;

// The file appender as examples/log4cxx.properties sets it up: each line written at once, or
// (szMore) with the lines buffered.
void StartLogWith(const char* szMore) {
    const std::string strConfig = strBenchDir + "/log4cxx.properties";
    std::ofstream(strConfig) << "log4j.rootLogger=INFO, F\n"
                                "log4j.appender.F=org.apache.log4j.FileAppender\n"
                                "log4j.appender.F.File=" << strBenchDir << "/appender.log\n"
                                "log4j.appender.F.layout=org.apache.log4j.PatternLayout\n"
                                "log4j.appender.F.layout.ConversionPattern=%m%n\n"
                             << szMore;
    if (Ravetta_ocx_init(strConfig.c_str(), 0) < 0) std::abort();
}
void StartLog(const benchmark::State&) { StartLogWith(""); }
void StartBufferedLog(const benchmark::State&) {
    StartLogWith("log4j.appender.F.BufferedIO=true\nlog4j.appender.F.BufferSize=65536\n");
}

void StopLog(const benchmark::State&) { Ravetta_ocx_fini(); }

void TypicalLine() {
    QV_LOG_INFO("Quorvane_register", "register success. clientId:%s ,serverURI:%s", "c2f0a8d4e61b4f7c",
                "ssl://push.example.com:8883");
}

void BM_LogPrintLogClosed(benchmark::State& state) {
    for (auto _ : state) TypicalLine();
}
// Runs with 1, 2 and 4 threads, which shows what contention between callers costs.
BENCHMARK(BM_LogPrintLogClosed)->ThreadRange(1, 4);

void BM_LogPrintEscapedTopicLogClosed(benchmark::State& state) {
    for (auto _ : state) {
        QV_LOG_INFO("CMQTTClientWrapper::on_messageArrived", "messageArrived topicName = [%s], topicLen = %d",
                    "/appkey/5/line\nfeed", 0);
    }
}
BENCHMARK(BM_LogPrintEscapedTopicLogClosed);

#if defined(QUORVANE_BENCH_DEBUG_OUTPUT_TO_FILE)
// The typical line's bytes, written as the debug output writes them (O_APPEND, one write).
void BM_WriteOfALineAlone(benchmark::State& state) {
    const int nFd = ::open((strBenchDir + "/raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (nFd < 0) std::abort();
    char szLine[128];
    const int nLen = std::snprintf(szLine, sizeof(szLine),
                                   "[%d] PUSH   INFO \t<Quorvane_register>\t<%d>,register success. clientId:%s ,serverURI:%s\n",
                                   static_cast<int>(::getpid()), 40, "c2f0a8d4e61b4f7c", "ssl://push.example.com:8883");
    for (auto _ : state) {
        if (::write(nFd, szLine, static_cast<size_t>(nLen)) != nLen) std::abort();
    }
    ::close(nFd);
}
BENCHMARK(BM_WriteOfALineAlone);
#endif

void BM_LogPrintLongLineLogClosed(benchmark::State& state) {
    // Built once before the loop, so the timing covers formatting the 4096 characters but not
    // creating them.
    const std::string strBody(4096, 'b');
    for (auto _ : state) QV_LOG_INFO("CRequest::SyncRequest", "rsp:%s", strBody.c_str());
}
BENCHMARK(BM_LogPrintLongLineLogClosed);

void BM_LogPrintLogToFileAppender(benchmark::State& state) {
    for (auto _ : state) TypicalLine();
}
BENCHMARK(BM_LogPrintLogToFileAppender)->Setup(StartLog)->Teardown(StopLog)->ThreadRange(1, 4);

void BM_LogPrintLogToBufferedFileAppender(benchmark::State& state) {
    for (auto _ : state) TypicalLine();
}
BENCHMARK(BM_LogPrintLogToBufferedFileAppender)->Setup(StartBufferedLog)->Teardown(StopLog)->ThreadRange(1, 4);

}  // namespace

int main(int argc, char** argv) {
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char szTemplate[] = "/tmp/quorvane-bench-XXXXXX";
    if (mkdtemp(szTemplate) == nullptr) return 1;
    strBenchDir = szTemplate;
#if defined(QUORVANE_BENCH_DEBUG_OUTPUT_TO_FILE)
    // The last argument replaces a value inherited from the shell, so the build alone decides
    // where debugger output goes.
    setenv("QUORVANE_DEBUG_OUTPUT", (strBenchDir + "/debug.log").c_str(), 1);
#else
    setenv("QUORVANE_DEBUG_OUTPUT", "", 1);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // With an error code the call reports a failed removal without throwing, so cleanup cannot
    // spoil a finished run.
    std::filesystem::remove_all(strBenchDir, ec);
    return 0;
}
