// Many devices at once: N processes of the library, each with its own device identity,
// released at the same moment to register, connect and subscribe to the public topic;
// then one operator push through the platform, which every device should receive.
// bench/run --fleet drives it.
//
//   bench_fleet --devices N --dir DIR [--timeout-ms MS] --platform URL --ca FILE
//               --app-key K --app-secret S
//
// Each device reads its disk serial and MAC address from a tree of its own under DIR (laid
// out like /sys), so each has its own device signature and the platform gives it its own
// client identifier. Children report over one pipe in records smaller than PIPE_BUF, so
// their writes never mix. Every child is ended by its PID if it outlives the time-out.
#include <curl/curl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "BenchCommon.h"
#include "dornick.h"
#include "quorvane.h"

using namespace qvbench;
namespace fs = std::filesystem;

namespace {

enum RecordKind : int { kReady = 1, kReceived = 2, kGone = 3 };

struct Record {
    int nKind;
    int nDevice;
    int nRegisterCode, nConnectCode, nSubscribeCode;
    long long nRegisteredNs, nConnectedNs, nSubscribedNs, nReceivedNs;
    long nPssKib, nRssKib;
};
static_assert(sizeof(Record) < PIPE_BUF, "one write per record");

void WriteRecord(int nFd, const Record& record) {
    ssize_t n;
    do n = ::write(nFd, &record, sizeof(record));
    while (n < 0 && errno == EINTR);
}

// A device tree with one physical disk and one network interface of its own.
void MakeDeviceTree(const std::string& strRoot, int nDevice) {
    char szSerial[32], szMac[32];
    std::snprintf(szSerial, sizeof(szSerial), "FLEET%08d", nDevice);
    std::snprintf(szMac, sizeof(szMac), "02:00:00:%02x:%02x:%02x", (nDevice >> 16) & 0xff, (nDevice >> 8) & 0xff,
                  nDevice & 0xff);
    fs::create_directories(strRoot + "/block/sda/device");
    fs::create_directories(strRoot + "/class/net/eth0/device");
    std::ofstream(strRoot + "/block/sda/removable") << "0\n";
    std::ofstream(strRoot + "/block/sda/device/serial") << szSerial << "\n";
    std::ofstream(strRoot + "/class/net/eth0/address") << szMac << "\n";
}

std::atomic<long long> nMessageNs{0};
void OnMessage(void*, char*, void*, int32_t, int32_t) {
    long long nExpected = 0;
    nMessageNs.compare_exchange_strong(nExpected, NowNanoseconds());
}

// One device: waits for the start, registers, connects, subscribes, reports; waits for the
// push, reports; disconnects.
[[noreturn]] void RunDevice(int nDevice, const Endpoints& servers, const std::string& strRoot, int nStartFd,
                            int nReportFd, double dTimeoutSeconds) {
    Dornick_SetRootForTesting(strRoot);
    char c;
    while (::read(nStartFd, &c, 1) < 0 && errno == EINTR) {
    }
    const double dDeadline = NowSeconds() + dTimeoutSeconds;
    Record record{};
    record.nKind = kReady;
    record.nDevice = nDevice;
    Quorvane_init_ex(servers.strPlatformUrl.c_str(), servers.strPlatformUrl.c_str());
    record.nRegisterCode = Quorvane_register(servers.strAppKey.c_str(), servers.strAppSecret.c_str());
    record.nRegisteredNs = NowNanoseconds();
    if (record.nRegisterCode == 0) {
        ClientCallbacks callbacks{nullptr, nullptr, &OnMessage};
        record.nConnectCode = Quorvane_connect_ex(&callbacks);
        record.nConnectedNs = NowNanoseconds();
        if (record.nConnectCode == 0) {
            record.nSubscribeCode = Quorvane_subscribePublic();
            record.nSubscribedNs = NowNanoseconds();
        }
    }
    record.nPssKib = ProcKib("/proc/self/smaps_rollup", "Pss");
    record.nRssKib = ResidentKib();
    WriteRecord(nReportFd, record);
    if (record.nSubscribeCode == 0 && record.nConnectCode == 0 && record.nRegisterCode == 0) {
        while (nMessageNs.load() == 0 && NowSeconds() < dDeadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (nMessageNs.load() != 0) {
            record.nKind = kReceived;
            record.nReceivedNs = nMessageNs.load();
            WriteRecord(nReportFd, record);
        }
        Quorvane_disconnect_ex();
    }
    Quorvane_finish();
    record.nKind = kGone;
    WriteRecord(nReportFd, record);
    _exit(0);
}

size_t Discard(char*, size_t nSize, size_t nCount, void*) { return nSize * nCount; }

// The operator's push to the public topic, through the platform.
bool Push(const Endpoints& servers) {
    CURL* pCurl = curl_easy_init();
    if (pCurl == nullptr) return false;
    const std::string strUrl = servers.strPlatformUrl + "/admin/push?appKey=" + servers.strAppKey + "&public=1&qos=1";
    curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, "fleet push");
    curl_easy_setopt(pCurl, CURLOPT_CAINFO, servers.strCaFile.c_str());
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    const CURLcode rc = curl_easy_perform(pCurl);
    long nStatus = 0;
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nStatus);
    curl_easy_cleanup(pCurl);
    return rc == CURLE_OK && nStatus == 200;
}

double Quantile(std::vector<double> vec, double dQuantile) {
    if (vec.empty()) return 0;
    std::sort(vec.begin(), vec.end());
    return vec[std::min(vec.size() - 1, static_cast<size_t>(dQuantile * static_cast<double>(vec.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const Options opts(argc, argv, 1);
    const Endpoints servers = opts.Servers();
    const int nDevices = static_cast<int>(opts.Number("devices", 500));
    const std::string strDir = opts.Text("dir", "/tmp");
    const double dTimeout = static_cast<double>(opts.Number("timeout-ms", 60000)) / 1000.0;

    int aStart[2], aReport[2];
    if (::pipe(aStart) != 0 || ::pipe(aReport) != 0) return 1;
    for (int i = 0; i < nDevices; ++i) MakeDeviceTree(strDir + "/device" + std::to_string(i), i);

    std::vector<pid_t> vecChildren;
    for (int i = 0; i < nDevices; ++i) {
        const pid_t nPid = fork();
        if (nPid < 0) break;
        if (nPid == 0) {
            ::close(aStart[1]);
            ::close(aReport[0]);
            RunDevice(i, servers, strDir + "/device" + std::to_string(i), aStart[0], aReport[1], dTimeout);
        }
        vecChildren.push_back(nPid);
    }
    ::close(aStart[0]);
    ::close(aReport[1]);
    // Let every child reach its read of the start pipe, then release them all at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long long nStartNs = NowNanoseconds();
    ::close(aStart[1]);

    std::map<int, Record> mapReady, mapReceived;
    int nGone = 0;
    long long nPushNs = 0;
    bool bPushed = false, bPushOk = false;
    const double dDeadline = NowSeconds() + dTimeout + 5;
    const int nStarted = static_cast<int>(vecChildren.size());
    while (nGone < nStarted && NowSeconds() < dDeadline) {
        if (!bPushed && static_cast<int>(mapReady.size()) == nStarted) {
            nPushNs = NowNanoseconds();
            bPushOk = Push(servers);
            bPushed = true;
        }
        pollfd pfd{aReport[0], POLLIN, 0};
        if (::poll(&pfd, 1, 100) <= 0) continue;
        Record record{};
        const ssize_t n = ::read(aReport[0], &record, sizeof(record));
        if (n == 0) break;
        if (n != static_cast<ssize_t>(sizeof(record))) continue;
        if (record.nKind == kReady) mapReady[record.nDevice] = record;
        else if (record.nKind == kReceived) mapReceived[record.nDevice] = record;
        else ++nGone;
        // A device that could not subscribe never receives: stop waiting for it.
    }
    for (const pid_t nPid : vecChildren) {
        if (::waitpid(nPid, nullptr, WNOHANG) == 0) {
            ::kill(nPid, SIGKILL);
            ::waitpid(nPid, nullptr, 0);
        }
    }

    auto ms = [](long long nNs) { return static_cast<double>(nNs) / 1e6; };
    std::vector<double> vecRegister, vecConnect, vecReady, vecPss, vecRss;
    std::map<int, int> mapCodes;
    for (const auto& entry : mapReady) {
        const Record& r = entry.second;
        vecRegister.push_back(ms(r.nRegisteredNs - nStartNs));
        if (r.nRegisterCode != 0) ++mapCodes[r.nRegisterCode];
        else if (r.nConnectCode != 0) ++mapCodes[r.nConnectCode];
        else if (r.nSubscribeCode != 0) ++mapCodes[r.nSubscribeCode];
        if (r.nRegisterCode == 0 && r.nConnectCode == 0) vecConnect.push_back(ms(r.nConnectedNs - r.nRegisteredNs));
        if (r.nRegisterCode == 0 && r.nConnectCode == 0 && r.nSubscribeCode == 0)
            vecReady.push_back(ms(r.nSubscribedNs - nStartNs));
        vecPss.push_back(static_cast<double>(r.nPssKib));
        vecRss.push_back(static_cast<double>(r.nRssKib));
    }
    long long nLastReceivedNs = 0;
    for (const auto& entry : mapReceived) nLastReceivedNs = std::max(nLastReceivedNs, entry.second.nReceivedNs);
    std::string strCodes;
    for (const auto& entry : mapCodes) strCodes += (strCodes.empty() ? "" : ",") + std::to_string(entry.first) + "x" + std::to_string(entry.second);

    Result()
        .Add("devices", nDevices)
        .Add("started", nStarted)
        .Add("reported", mapReady.size())
        .Add("ready", vecReady.size())
        .Add("register_p50_ms", Quantile(vecRegister, 0.5))
        .Add("register_p99_ms", Quantile(vecRegister, 0.99))
        .Add("register_max_ms", Quantile(vecRegister, 1.0))
        .Add("connect_p50_ms", Quantile(vecConnect, 0.5))
        .Add("connect_p99_ms", Quantile(vecConnect, 0.99))
        .Add("connect_max_ms", Quantile(vecConnect, 1.0))
        .Add("all_ready_ms", Quantile(vecReady, 1.0))
        .Add("codes", strCodes.empty() ? std::string("none") : strCodes)
        .Add("push_ok", bPushOk ? 1 : 0)
        .Add("received", mapReceived.size())
        .Add("last_received_ms", nLastReceivedNs > 0 ? ms(nLastReceivedNs - nPushNs) : -1.0)
        .Add("pss_kib_p50", Quantile(vecPss, 0.5))
        .Add("rss_kib_p50", Quantile(vecRss, 0.5))
        .Print();
    return 0;
}
