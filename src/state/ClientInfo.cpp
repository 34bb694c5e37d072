// The device signature and the client identity the platform calls send.
#include "ClientInfo.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "LogPrint.h"
#include "SdkContext.h"
#include "dornick.h"
#include "quorvane.h"
#include "selvane.h"

namespace {

constexpr int32_t kClientType = 5;
constexpr const char* kClientVersion = "v" QUORVANE_VERSION_STRING;
// The signature is the digest of exactly the serial and the MAC address: a line that showed
// them whole would give away what the signature's mask hides, and both identify the machine.
constexpr size_t kIdentityCharactersShown = 4;

std::string MaskedIdentity(const char* szText) { return MaskedForLog(szText, kIdentityCharactersShown); }

// Empty from load until the first successful computation. Registrations on several threads
// at once compute it once: the first holds the lock while it does.
std::mutex mtxHDSignCache;
std::string strHDSignCache;

}  // namespace

ClientInfo::ClientInfo()
    : nClientType(kClientType), strVersion(kClientVersion), strToken(), strMac(PublicGetHDSign()) {
    strToken = ClientTokenSetting();
}

int GetHDSign(char* pszSign) {
    char szJoined[128];
    char szSerial[64];
    char szSecondSerial[64];
    char szMac[64];
    std::memset(szJoined, 0, sizeof(szJoined));
    std::memset(szSerial, 0, sizeof(szSerial));
    std::memset(szSecondSerial, 0, sizeof(szSecondSerial));
    std::memset(szMac, 0, sizeof(szMac));

    (void)Dornick_GetDiskSerial(szSerial, szSecondSerial);
    (void)Dornick_GetMacAddress(szMac);
    // Guard against a provider that filled a buffer to its last byte.
    szSerial[sizeof(szSerial) - 1] = '\0';
    szMac[sizeof(szMac) - 1] = '\0';

    std::snprintf(szJoined, sizeof(szJoined), "%s|%s", szSerial, szMac);

    char szDigest[64];
    std::memset(szDigest, 0, sizeof(szDigest));
    int nDigestLen = 0;
    if (Selvane_md5_digest(szJoined, static_cast<int>(std::strlen(szJoined)), szDigest, &nDigestLen) < 0) {
        QV_LOG_ERROR("GetHDSign", "Hdsign md5 failed. Selvane_md5_digest failed. serial:%s ,mac:%s",
                     MaskedIdentity(szSerial).c_str(), MaskedIdentity(szMac).c_str());
        return -1;
    }
    szDigest[sizeof(szDigest) - 1] = '\0';

    std::snprintf(pszSign, 64, "%s", szDigest);
    QV_LOG_INFO("GetHDSign", "serial:%s ,mac:%s ,HDSign:%.6s***", MaskedIdentity(szSerial).c_str(),
                MaskedIdentity(szMac).c_str(), pszSign);
    return 0;
}

std::string PublicGetHDSign() {
    std::lock_guard<std::mutex> lock(mtxHDSignCache);
    if (!strHDSignCache.empty()) return strHDSignCache;

    // Several instances of one app on one device, or a test fleet, each name their own
    // device; the platform then sees another device, with a client identifier of its own.
    const std::string& strOwnSign = DeviceSignatureSetting();
    if (!strOwnSign.empty()) {
        strHDSignCache = strOwnSign;
        QV_LOG_INFO("PublicGetHDSign", "HDSign from QUORVANE_DEVICE_SIGNATURE:%.6s***", strHDSignCache.c_str());
        return strHDSignCache;
    }

    char szSign[64];
    std::memset(szSign, 0, sizeof(szSign));
    if (GetHDSign(szSign) < 0) {
        QV_LOG_ERROR("PublicGetHDSign", "Get HDSign Failed!");
        return std::string();
    }
    strHDSignCache = szSign;
    return strHDSignCache;
}

int32_t GetClientType() { return ClientInfo().nClientType; }
