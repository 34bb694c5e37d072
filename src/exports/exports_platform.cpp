// Exported platform operations: registration, alias and tags, private-message permission.
// Each export checks its arguments and settings, then calls its operation in PushDataAccess.
#include <cstdlib>
#include <cstring>
#include <string>

#include "LogPrint.h"
#include "PushDataAccess.h"
#include "SdkContext.h"
#include "quorvane.h"

namespace {

// How an export checks what it needs before its operation runs.
struct ExportCheck {
    const char* szExport;     // the export's name, under which its lines are written
    const char* szEntryName;  // operation name of the entry line, or null for none
    bool bPushDomain;         // the operation posts to the push API's base URL
};

// A null argument first (10001, no line), then a missing app key, app secret or base URL
// (10002), then a missing client identifier (10003); then the entry line, if any.
int CheckExportSettings(const ExportCheck& check, bool bArgumentsPresent, OperationSettings& settings) {
    if (!bArgumentsPresent) return QUORVANE_E_NULL_ARGUMENT;

    const SdkContext context = GetSdkContext();
    settings.strAppKey = context.strAppKey;
    settings.strAppSecret = context.strAppSecret;
    settings.strBaseUrl = check.bPushDomain ? context.strPushDomain : context.strPlatformDomain;
    if (settings.strAppKey.empty() || settings.strAppSecret.empty() || settings.strBaseUrl.empty()) {
        // The message names PlatformDomain also where the push API's URL was tested.
        QV_LOG_ERROR(check.szExport, "AppKey | AppSecret | PlatformDomain are not initialized!");
        return QUORVANE_E_NOT_CONFIGURED;
    }
    settings.strClientId = context.strClientId;
    if (settings.strClientId.empty()) {
        QV_LOG_ERROR(check.szExport, "clientId is empty,sdk not register!");
        return QUORVANE_E_NOT_REGISTERED;
    }
    if (check.szEntryName != nullptr) {
        QV_LOG_INFO(check.szExport, "%s: strClientId = %s, strAppKey = %s, strAppSecret = %s, strPlatformDomain = %s",
                    check.szEntryName, settings.strClientId.c_str(), settings.strAppKey.c_str(), QV_SECRET_MASK,
                    settings.strBaseUrl.c_str());
    }
    return QUORVANE_OK;
}

// Hands strText to the application as a malloc'd, NUL-terminated buffer. The length is
// written first, so at 50002 it is already there and the buffer output is untouched.
int HandOverText(const char* szExport, const std::string& strText, char** ppOut, int32_t* pnLen) {
    *pnLen = static_cast<int32_t>(strText.size());
    char* pBuffer = static_cast<char*>(std::malloc(strText.size() + 1));
    if (pBuffer == nullptr) {
        QV_LOG_ERROR(szExport, "Malloc Failed.");
        return QUORVANE_E_NO_MEMORY;
    }
    std::memset(pBuffer, 0, strText.size() + 1);
    std::memcpy(pBuffer, strText.c_str(), strText.size() + 1);
    *ppOut = pBuffer;
    return QUORVANE_OK;
}

// The alias and the tags: each export checks, then runs its operation; a reader hands its
// text over.
int SetLabel(const ExportCheck& check, const char* szValue, int (*fnSet)(const OperationSettings&, const char*)) {
    OperationSettings settings;
    const int nRet = CheckExportSettings(check, szValue != nullptr, settings);
    if (nRet != QUORVANE_OK) return nRet;
    return fnSet(settings, szValue);
}

int GetLabel(const ExportCheck& check, char** ppOut, int32_t* pnLen,
             int (*fnGet)(const OperationSettings&, std::string&)) {
    OperationSettings settings;
    int nRet = CheckExportSettings(check, ppOut != nullptr && pnLen != nullptr, settings);
    if (nRet != QUORVANE_OK) return nRet;
    std::string strText;
    nRet = fnGet(settings, strText);
    if (nRet != QUORVANE_OK) return nRet;
    return HandOverText(check.szExport, strText, ppOut, pnLen);
}

const ExportCheck kSetAliasCheck = {"Quorvane_setAlias", "setAlias", false};
const ExportCheck kGetAliasCheck = {"Quorvane_getAlias", "getAlias", false};
const ExportCheck kSetTagsCheck = {"Quorvane_setTags", "setTags", false};
const ExportCheck kGetTagsCheck = {"Quorvane_getTags", "getTags", false};
const ExportCheck kGrantCheck = {"Quorvane_grantPrivate", nullptr, true};
const ExportCheck kRevokeCheck = {"Quorvane_revokePrivate", nullptr, true};

}  // namespace

extern "C" {

QUORVANE_API int32_t Quorvane_register(const char* szAppKey, const char* szAppSecret) {
    if (szAppKey == nullptr || szAppSecret == nullptr) return QUORVANE_E_NULL_ARGUMENT;

    const SdkContext context = GetSdkContext();
    std::string strClientId = context.strClientId;
    OperationSettings settings;
    settings.strAppKey = szAppKey;
    settings.strAppSecret = szAppSecret;
    settings.strBaseUrl = context.strPlatformDomain;
    QV_LOG_INFO("Quorvane_register",
                "register: strAppKey = %s, strAppSecret = %s, strPlatformDomain = %s, ClientId = %s", szAppKey,
                QV_SECRET_MASK, settings.strBaseUrl.c_str(), strClientId.c_str());

    std::string strServerURI;
    const int nRet = GetClientIdAndMQTTInfoFromPlatform(settings, strClientId, strServerURI);
    // Stored in one change, whatever the outcome for key and secret: a call on another
    // thread sees this registration whole or not at all, never a new key beside the client
    // identifier of the old one.
    UpdateSdkContext([&](SdkContext& stored) {
        stored.strAppKey = settings.strAppKey;
        stored.strAppSecret = settings.strAppSecret;
        if (nRet == QUORVANE_OK) {
            stored.strClientId = strClientId;
            stored.strServerURI = strServerURI;
        }
    });
    if (nRet != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_register", "Get ClientId And MQTT ServerInfo Failed!");
        return nRet;
    }
    QV_LOG_INFO("Quorvane_register", "GetClientIdAndMQTTInfoFromPlatform, ClientId = %s, mqtt-server = %s",
                strClientId.c_str(), strServerURI.c_str());
    return QUORVANE_OK;
}

QUORVANE_API int32_t Quorvane_setAlias(const char* szAlias) {
    return SetLabel(kSetAliasCheck, szAlias, SetClientAliasOnPlatform);
}

QUORVANE_API int32_t Quorvane_getAlias(char** ppAlias, int32_t* pnAliasLen) {
    return GetLabel(kGetAliasCheck, ppAlias, pnAliasLen, GetClientAliasFromPlatform);
}

QUORVANE_API int32_t Quorvane_setTags(const char* szTags) {
    return SetLabel(kSetTagsCheck, szTags, SetClientTagsFromPlatform);
}

QUORVANE_API int32_t Quorvane_getTags(char** ppTags, int32_t* pnTagsLen) {
    return GetLabel(kGetTagsCheck, ppTags, pnTagsLen, GetClientTagsFromPlatform);
}

QUORVANE_API int32_t Quorvane_grantPrivate(const char* szSessionId, const char* szUsername, char** ppTicket,
                                           int32_t* pnTicketLen) {
    OperationSettings s;
    const bool bArguments =
        szSessionId != nullptr && szUsername != nullptr && ppTicket != nullptr && pnTicketLen != nullptr;
    int nRet = CheckExportSettings(kGrantCheck, bArguments, s);
    if (nRet != QUORVANE_OK) return nRet;
    std::string strTicket;
    nRet = GrantPermissionToSubscribePrivateMessage(s, szSessionId, szUsername, strTicket);
    if (nRet != QUORVANE_OK) {
        QV_LOG_ERROR(kGrantCheck.szExport, "Grant Permission To Subscribe Private Message Failed! rc = %d", nRet);
        return nRet;
    }
    return HandOverText(kGrantCheck.szExport, strTicket, ppTicket, pnTicketLen);
}

QUORVANE_API int32_t Quorvane_revokePrivate(const char* szSessionId, const char* szUsername) {
    OperationSettings s;
    int nRet = CheckExportSettings(kRevokeCheck, szSessionId != nullptr && szUsername != nullptr, s);
    if (nRet != QUORVANE_OK) return nRet;
    nRet = RevokePermissionToSubscribePrivateMessage(s, szSessionId, szUsername);
    if (nRet != QUORVANE_OK) {
        QV_LOG_ERROR(kRevokeCheck.szExport, "Revoke Permission To Subscribe Private Message Failed! rc = %d", nRet);
    }
    return nRet;
}

}  // extern "C"
