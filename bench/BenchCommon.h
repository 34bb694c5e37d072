// Small helpers shared by the benchmark programs that bench/run drives: command-line
// options of the form --name value, clocks, CPU time and memory of this process, and the
// one result line each program prints ("result key=value ...") for the driver to read.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace qvbench {

// The in-flight window of every raw Paho publisher in these benchmarks (the number of QoS 1
// and 2 messages sent and not yet acknowledged). Keep it equal to the library's QoS 1 window
// so that publishing compares like with like.
constexpr int kPublishWindow = 4096;
// The raw publisher of the publish benchmark keeps at most this many QoS 2 messages in flight
// (the library's QoS 2 window): a broker with mosquitto's defaults drops a client with more.
constexpr int kPublishWindowQos2 = 20;

// What bench/run hands to every program: where the platform and the broker are.
struct Endpoints {
    std::string strPlatformUrl;  // https://127.0.0.1:<port> of the emulator
    std::string strBrokerUri;    // ssl://127.0.0.1:<port> of mosquitto
    std::string strCaFile;       // CA of both servers' certificates
    std::string strAppKey, strAppSecret;
};

class Options {
public:
    // argv[iFirst..]: pairs "--name value"; a name without a value is "1".
    Options(int argc, char** argv, int iFirst) {
        for (int i = iFirst; i < argc; ++i) {
            std::string strName = argv[i];
            if (strName.compare(0, 2, "--") != 0) continue;
            strName = strName.substr(2);
            if (i + 1 < argc && std::strncmp(argv[i + 1], "--", 2) != 0) mapValues[strName] = argv[++i];
            else mapValues[strName] = "1";
        }
    }
    std::string Text(const std::string& strName, const std::string& strDefault = "") const {
        const auto it = mapValues.find(strName);
        return it == mapValues.end() ? strDefault : it->second;
    }
    long Number(const std::string& strName, long nDefault) const {
        const auto it = mapValues.find(strName);
        return it == mapValues.end() ? nDefault : std::strtol(it->second.c_str(), nullptr, 10);
    }
    Endpoints Servers() const {
        return Endpoints{Text("platform"), Text("broker"), Text("ca"), Text("app-key"), Text("app-secret")};
    }

private:
    std::map<std::string, std::string> mapValues;
};

inline double NowSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline long long NowNanoseconds() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// User and system CPU time of the whole process (every thread), in seconds.
inline double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
}

// A field of /proc/self/status or /proc/self/smaps_rollup, in KiB ("VmRSS", "Pss"); -1
// when absent.
inline long ProcKib(const char* szFile, const char* szField) {
    std::ifstream in(szFile);
    std::string strLine;
    const std::string strWanted = std::string(szField) + ":";
    while (std::getline(in, strLine)) {
        if (strLine.compare(0, strWanted.size(), strWanted) == 0)
            return std::strtol(strLine.c_str() + strWanted.size(), nullptr, 10);
    }
    return -1;
}
inline long ResidentKib() { return ProcKib("/proc/self/status", "VmRSS"); }

// Collects "key=value" pairs and prints them as one line "result k=v ...".
class Result {
public:
    template <typename T>
    Result& Add(const char* szKey, T value) {
        out << ' ' << szKey << '=' << value;
        return *this;
    }
    void Print() const {
        std::printf("result%s\n", out.str().c_str());
        std::fflush(stdout);
    }

private:
    std::ostringstream out;
};

// The message header every benchmark payload starts with: the round's 8-character tag, a
// sequence number and the sender's clock, so that a receiver counts only its own round's
// messages, each once, and can tell how long one took.
struct PayloadHeader {
    char szTag[8];
    unsigned int nSequence;
    unsigned int nReserved;
    long long nSentNs;
};
constexpr size_t kMinPayload = 16;  // tag and sequence; the clock only from 24 bytes on

inline void WriteHeader(char* pPayload, size_t nSize, const std::string& strTag, unsigned int nSequence,
                        long long nSentNs) {
    PayloadHeader header{};
    std::memcpy(header.szTag, strTag.data(), strTag.size() < 8 ? strTag.size() : 8);
    header.nSequence = nSequence;
    header.nSentNs = nSentNs;
    std::memcpy(pPayload, &header, nSize < sizeof(header) ? nSize : sizeof(header));
}

inline bool ReadHeader(const void* pPayload, size_t nSize, const std::string& strTag, PayloadHeader& header) {
    if (nSize < kMinPayload) return false;
    header = PayloadHeader{};
    std::memcpy(&header, pPayload, nSize < sizeof(header) ? nSize : sizeof(header));
    return std::memcmp(header.szTag, strTag.data(), strTag.size() < 8 ? strTag.size() : 8) == 0;
}

}  // namespace qvbench
