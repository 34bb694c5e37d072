// The process-wide settings record, the initialisation count, and the settings read from the environment.
#include "SdkContext.h"

#include <mutex>

#include "LogPrint.h"

namespace {

// Never destroyed: an application thread may still call in while the process exits.
struct GuardedContext {
    std::mutex mtx;
    SdkContext context;
};

GuardedContext& Guarded() {
    // Initialisation of a local static runs once even when several threads arrive together, so
    // they all get the same record and the same mutex.
    static GuardedContext* pGuarded = new GuardedContext();
    return *pGuarded;
}

// A lock apart from the record's, so a step running under the count may still read or change the
// settings without deadlock.
std::mutex& InitCountMutex() {
    static std::mutex* pMutex = new std::mutex();
    return *pMutex;
}

int nInitCount = 0;  // under InitCountMutex()

}  // namespace

const SdkContext GetSdkContext() {
    GuardedContext& guarded = Guarded();
    std::lock_guard<std::mutex> lock(guarded.mtx);
    // The copy is made before the lock is released, so no change can slip in between two fields.
    return guarded.context;
}

void UpdateSdkContext(const std::function<void(SdkContext&)>& fnChange) {
    GuardedContext& guarded = Guarded();
    std::lock_guard<std::mutex> lock(guarded.mtx);
    // The mutex is not recursive: a GetSdkContext or UpdateSdkContext call from inside fnChange
    // would lock it a second time.
    fnChange(guarded.context);
}

void WithInitCount(const std::function<void(int&)>& fnStep) {
    std::lock_guard<std::mutex> lock(InitCountMutex());
    // fnStep gets the counter itself, not a copy; it must not call InitCount or WithInitCount,
    // which take this same lock.
    fnStep(nInitCount);
}

int InitCount() {
    std::lock_guard<std::mutex> lock(InitCountMutex());
    return nInitCount;
}

const std::string& ClientTokenSetting() {
    static const std::string strClientToken = ReadEnvSetting("QUORVANE_CLIENT_TOKEN", "907215");
    return strClientToken;
}

bool AllowHttpSetting() {
    // Only the exact text "1" counts; "true" leaves the setting off.
    static const bool bAllowHttp = ReadEnvSetting("QUORVANE_ALLOW_HTTP", "") == "1" || AllowPlaintextSetting();
    return bAllowHttp;
}

bool AllowPlaintextSetting() {
    static const bool bAllowPlaintext = ReadEnvSetting("QUORVANE_ALLOW_PLAINTEXT", "") == "1";
    return bAllowPlaintext;
}

const std::string& DeviceSignatureSetting() {
    static const std::string strDeviceSignature = ReadEnvSetting("QUORVANE_DEVICE_SIGNATURE", "");
    return strDeviceSignature;
}

int KeepAliveSetting() {
    // The lambda runs on the first call alone, so a refused value is logged once.
    static const int nKeepAlive = [] {
        const std::string strValue = ReadEnvSetting("QUORVANE_KEEPALIVE", "");
        if (strValue.empty()) return kDefaultKeepAliveSeconds;
        int nParsed = 0;
        // "90" gives 90; "4" is below the minimum and falls through to 60.
        if (WholeNumberInRange(strValue, kMinKeepAliveSeconds, kMaxKeepAliveSeconds, &nParsed)) return nParsed;
        QV_LOG_ERROR("Quorvane_connect",
                     "QUORVANE_KEEPALIVE = \"%s\" refused: not a whole number of seconds from %d to %d; "
                     "keep-alive %d s used",
                     strValue.c_str(), kMinKeepAliveSeconds, kMaxKeepAliveSeconds, kDefaultKeepAliveSeconds);
        return kDefaultKeepAliveSeconds;
    }();
    return nKeepAlive;
}

bool NetworkWatchSetting() {
    static const bool bWatch = [] {
        const std::string strValue = ReadEnvSetting("QUORVANE_NETWORK_WATCH", "");
        if (strValue.empty() || strValue == "1") return true;
        if (strValue == "0") return false;
        QV_LOG_ERROR("Quorvane_create", "QUORVANE_NETWORK_WATCH = \"%s\" refused: 1 or 0 expected; 1 used",
                     strValue.c_str());
        return true;
    }();
    return bWatch;
}
