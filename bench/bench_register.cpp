// Platform round trips: Quorvane_register against a raw libcurl POST of the same request
// (path, form body, Basic credentials, TLS verification) to the same server, each with a
// new connection; bench/run drives it.
//
//   bench_register --impl lib|raw --count N [--timeout-ms MS] --platform URL --ca FILE
//                  --app-key K --app-secret S
// Prints round trips/s and the number of calls that did not succeed. Built twice:
// bench_register (--impl lib) and bench_register_raw (--impl raw, linked to libcurl only).
#include <curl/curl.h>

#include <string>

#include "BenchCommon.h"
#ifndef QVBENCH_RAW_ONLY
#include "quorvane.h"
#endif

using namespace qvbench;

namespace {

size_t Collect(char* pData, size_t nSize, size_t nCount, void* pOut) {
    static_cast<std::string*>(pOut)->append(pData, nSize * nCount);
    return nSize * nCount;
}

// One POST as the library's transport makes it: a fresh easy handle, so a new connection.
bool RawRegister(const Endpoints& servers, const std::string& strBody) {
    CURL* pCurl = curl_easy_init();
    if (pCurl == nullptr) return false;
    const std::string strUrl = servers.strPlatformUrl + "/v1/getClientId";
    const std::string strUserPwd = servers.strAppKey + ":" + servers.strAppSecret;
    std::string strAnswer;
    curl_easy_setopt(pCurl, CURLOPT_URL, strUrl.c_str());
    curl_easy_setopt(pCurl, CURLOPT_POST, 1L);
    curl_easy_setopt(pCurl, CURLOPT_USERPWD, strUserPwd.c_str());
    curl_easy_setopt(pCurl, CURLOPT_POSTFIELDS, strBody.c_str());
    curl_easy_setopt(pCurl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(pCurl, CURLOPT_WRITEDATA, &strAnswer);
    curl_easy_setopt(pCurl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(pCurl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(pCurl, CURLOPT_CONNECTTIMEOUT, 20L);
    curl_easy_setopt(pCurl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(pCurl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(pCurl, CURLOPT_CAINFO, servers.strCaFile.c_str());
    const CURLcode rc = curl_easy_perform(pCurl);
    long nStatus = 0;
    curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &nStatus);
    curl_easy_cleanup(pCurl);
    return rc == CURLE_OK && nStatus == 200 && strAnswer.find("\"clientId\"") != std::string::npos;
}

#ifndef QVBENCH_RAW_ONLY
bool StartLibrary(const Endpoints& servers) {
    return Quorvane_init_ex(servers.strPlatformUrl.c_str(), servers.strPlatformUrl.c_str()) == QUORVANE_OK;
}
int LibraryRegister(const Endpoints& servers) {
    return Quorvane_register(servers.strAppKey.c_str(), servers.strAppSecret.c_str());
}
void FinishLibrary() { Quorvane_finish(); }
#else
// bench_register_raw holds no library to start.
bool StartLibrary(const Endpoints&) { return false; }
int LibraryRegister(const Endpoints&) { return -1; }
void FinishLibrary() {}
#endif

}  // namespace

int main(int argc, char** argv) {
    const Options opts(argc, argv, 1);
    const Endpoints servers = opts.Servers();
    const std::string strImpl = opts.Text("impl", "lib");
    const long nCount = opts.Number("count", 500);
    const double dDeadline = NowSeconds() + static_cast<double>(opts.Number("timeout-ms", 30000)) / 1000.0;
    // The fields the library sends, in its order, with a device signature of the same form.
    const std::string strBody = "appKey=" + servers.strAppKey +
                                "&clientType=5&mac=0123456789abcdef0123456789abcdef&token=907215&version=v1.3.0";

    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (strImpl != "lib" && strImpl != "raw") return 2;
    if (strImpl == "lib" && !StartLibrary(servers)) return 1;
    long nDone = 0, nFailed = 0;
    int nLastCode = 0;
    const double dStart = NowSeconds();
    for (; nDone < nCount && NowSeconds() < dDeadline; ++nDone) {
        if (strImpl == "lib") {
            const int rc = LibraryRegister(servers);
            if (rc != 0) {
                ++nFailed;
                nLastCode = rc;
            }
        } else if (!RawRegister(servers, strBody)) {
            ++nFailed;
        }
    }
    const double dSpan = NowSeconds() - dStart;
    if (strImpl == "lib") FinishLibrary();
    Result()
        .Add("impl", strImpl)
        .Add("calls", nDone)
        .Add("failed", nFailed)
        .Add("last_code", nLastCode)
        .Add("rate", static_cast<double>(nDone) / dSpan)
        .Print();
    curl_global_cleanup();
    return nFailed == 0 ? 0 : 1;
}
