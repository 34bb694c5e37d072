#include "TlsSettings.h"

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "trust_store.h"

namespace {

// The system store's file once read, under its lock: a connect may ask for it while another
// thread initialises.
std::mutex g_trustStoreMutex;
std::optional<std::string> g_optSystemTrustStore;

std::string RefreshLocked() {
    std::string strProblem;
    g_optSystemTrustStore = SystemTrustStoreFile(&strProblem);
    return strProblem;
}

}  // namespace

std::string ReadEnvSetting(const char* szName, const char* szDefault) {
    const char* szValue = std::getenv(szName);
    return std::string(szValue != nullptr && *szValue != '\0' ? szValue : szDefault);
}

bool WholeNumberInRange(const std::string& strText, int nMin, int nMax, int* pnValue) {
    // strtol alone would take leading blanks, a sign or trailing text ("80x" as 80), so only
    // digits pass.
    if (strText.empty() || strText.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtol sets errno on overflow but never clears it, so an old error would reject a good
    // number.
    errno = 0;
    const long nValue = std::strtol(strText.c_str(), nullptr, 10);
    if (errno != 0 || nValue < nMin || nValue > nMax) return false;
    *pnValue = static_cast<int>(nValue);
    return true;
}

const std::string& CaBundlePathSetting() {
    static const std::string strCaBundlePath = ReadEnvSetting("QUORVANE_CA_BUNDLE", "");
    return strCaBundlePath;
}

std::string TrustStorePathSetting() {
    if (!CaBundlePathSetting().empty()) return CaBundlePathSetting();
    const std::lock_guard<std::mutex> lock(g_trustStoreMutex);
    if (!g_optSystemTrustStore) RefreshLocked();
    return *g_optSystemTrustStore;
}

std::string RefreshTrustStore() {
    if (!CaBundlePathSetting().empty()) return std::string();
    const std::lock_guard<std::mutex> lock(g_trustStoreMutex);
    return RefreshLocked();
}

void ReleaseTrustStore() {
    const std::lock_guard<std::mutex> lock(g_trustStoreMutex);
    RemoveSystemTrustStoreFile();
    g_optSystemTrustStore.reset();
}

const std::string& ClientCertPathSetting() {
    static const std::string strClientCert = ReadEnvSetting("QUORVANE_CLIENT_CERT", "");
    return strClientCert;
}

const std::string& ClientKeyPathSetting() {
    static const std::string strClientKey = ReadEnvSetting("QUORVANE_CLIENT_KEY", "");
    return strClientKey;
}
