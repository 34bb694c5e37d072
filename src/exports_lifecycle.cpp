// Exported lifecycle functions: initialisation, finalisation, buffer release.
#include <cstdlib>

#include "DiagnosticLog.h"
#include "Reconnect.h"
#include "SdkContext.h"
#include "quorvane.h"

extern "C" {

// Counts initialisations so that set-up and tear-down run only at the ends of a balanced series of
// calls. The first init stores both domains in the shared context and opens the diagnostic log;
// further ones just raise the count and ignore their domains. The finish that returns the count to
// 0 ends the channel epoch, then closes the log.
QUORVANE_API int32_t Quorvane_init_ex(const char* szPlatformDomain, const char* szPushDomain) {
    if (szPlatformDomain == nullptr || szPushDomain == nullptr) return QUORVANE_E_NULL_ARGUMENT;

    int& nInitCount = InitCount();
    if (nInitCount > 0) {
        ++nInitCount;
        return QUORVANE_OK;
    }

    SdkContext& context = GetSdkContext();
    context.strPlatformDomain = szPlatformDomain;
    context.strPushDomain = szPushDomain;

    OpenDiagnosticLog();
    ++nInitCount;
    return QUORVANE_OK;
}

QUORVANE_API int32_t Quorvane_init(void) {
    return Quorvane_init_ex(QUORVANE_DEFAULT_PLATFORM_URL, QUORVANE_DEFAULT_PUSH_URL);
}

QUORVANE_API int32_t Quorvane_finish(void) {
    int& nInitCount = InitCount();
    // A surplus finish succeeds and changes nothing, so the count cannot go below 0.
    if (nInitCount == 0) return QUORVANE_OK;
    --nInitCount;
    if (nInitCount == 0) {
        EndChannelEpoch();  // a reconnection in progress ends; later losses start none
        CloseDiagnosticLog();
    }
    return QUORVANE_OK;
}

QUORVANE_API void Quorvane_free(void* pBuffer) {
    if (pBuffer != nullptr) std::free(pBuffer);
}

}  // extern "C"
