// Exported lifecycle functions: initialisation, finalisation, buffer release, the version.
#include <cstdlib>
#include <string>

#include "DiagnosticLog.h"
#include "LogPrint.h"
#include "MQTTClientManager.h"
#include "SdkContext.h"
#include "SystemProxy.h"
#include "quorvane.h"

extern "C" {

QUORVANE_API int32_t Quorvane_init_ex(const char* szPlatformDomain, const char* szPushDomain) {
    if (szPlatformDomain == nullptr || szPushDomain == nullptr) return QUORVANE_E_NULL_ARGUMENT;

    // Under the counter's lock: a finish on another thread must not close the log between
    // the opening and the count, nor a second initialisation store its URLs meanwhile.
    WithInitCount([&](int& nInitCount) {
        if (nInitCount == 0) {
            UpdateSdkContext([&](SdkContext& context) {
                context.strPlatformDomain = szPlatformDomain;
                context.strPushDomain = szPushDomain;
            });
            OpenDiagnosticLog();
            // Certificates added to the system store since the last finish count from here on.
            const std::string strProblem = RefreshTrustStore();
            if (!strProblem.empty()) {
                QV_LOG_INFO("Quorvane_init_ex",
                            "the system trust store is not used: %s; the TLS libraries' own defaults apply, "
                            "or name a CA bundle with QUORVANE_CA_BUNDLE",
                            strProblem.c_str());
            }
            const std::string strNotFollowed = SystemProxyNotFollowed();
            if (!strNotFollowed.empty()) QV_LOG_INFO("Quorvane_init_ex", "%s", strNotFollowed.c_str());
        }
        ++nInitCount;
    });
    return QUORVANE_OK;
}

QUORVANE_API int32_t Quorvane_init(void) {
    return Quorvane_init_ex(QUORVANE_DEFAULT_PLATFORM_URL, QUORVANE_DEFAULT_PUSH_URL);
}

QUORVANE_API int32_t Quorvane_finish(void) {
    WithInitCount([](int& nInitCount) {
        if (nInitCount == 0) return;
        --nInitCount;
        if (nInitCount == 0) {
            // A reconnection in progress ends; a later loss of this connection starts none.
            CMQTTClientManager::Instance().endReconnection(true);
            ReleaseTrustStore();
            CloseDiagnosticLog();
        }
    });
    return QUORVANE_OK;
}

QUORVANE_API void Quorvane_free(void* pBuffer) {
    if (pBuffer != nullptr) std::free(pBuffer);
}

QUORVANE_API const char* Quorvane_version(void) { return QUORVANE_VERSION_STRING; }

}  // extern "C"
