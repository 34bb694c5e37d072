// The platform operations, each one POST of its fields to its path and one check of the answer.
#include "PushDataAccess.h"

#include "AsciiText.h"
#include "ClientInfo.h"
#include "LogPrint.h"
#include "ParamMap.h"
#include "PlatformResponse.h"
#include "PostToPlatform.h"
#include "ResponseBufferGuard.h"
#include "SdkContext.h"
#include "Utf8ToAnsi.h"
#include "quorvane.h"

namespace {

// Credentials and the application's texts travel only inside TLS; plain http:// is for local
// emulators that are asked for by the setting. An empty base URL (not initialised) is left to
// the transport, which refuses it.
bool IsSecureBaseUrl(const std::string& strBaseUrl) {
    if (strBaseUrl.empty() || StartsWithNoCase(strBaseUrl, "https://")) return true;
    return AllowHttpSetting() && StartsWithNoCase(strBaseUrl, "http://");
}

// The application's texts go to the platform in UTF-8, whatever its code page; the texts of
// an answer come back to it in the code page, converted once the answer is parsed. The client
// identifier and the broker URI are no texts for the application: they stay in the UTF-8 the
// MQTT library takes, and the client identifier goes back to the platform as it came.
std::string TextForPlatform(const std::string& strText) { return AnsiToUtf8String(strText.c_str()); }
std::string TextFromPlatform(const std::string& strUtf8) { return Utf8TextToAnsi(strUtf8); }

// Where one operation posts, with which settings, and the name its transport-failure line
// carries.
struct PlatformCall {
    const char* szOperation;
    int nPathIndex;
    const OperationSettings& settings;
};

// The one pattern of every operation: post the fields with the Basic credentials
// "key:secret" (built to any length), log a transport failure under the operation's name,
// and check the answer, with its HTTP status, by the form that fits the records passed: none
// (status only), a TicketResponse or a PlatformResponse. The response buffer is released on
// every path.
template <typename... Record>
int PostAndCheck(const PlatformCall& call, const ParamMap& params, Record&... record) {
    const OperationSettings& settings = call.settings;
    if (!IsSecureBaseUrl(settings.strBaseUrl)) {
        QV_LOG_ERROR(call.szOperation,
                     "base URL must start with https:// (QUORVANE_ALLOW_HTTP=1 allows http:// for local emulators): %s",
                     settings.strBaseUrl.c_str());
        return QUORVANE_E_NOT_CONFIGURED;
    }
    const std::string strUserPwd = settings.strAppKey + ":" + settings.strAppSecret;
    char* pResp = nullptr;
    int nRespLen = 0;
    ResponseBufferGuard guard(&pResp);
    std::string strReason;
    int nHttpStatus = kHttpStatusUnknown;
    const int rc = PostToPlatform(call.nPathIndex, strUserPwd.c_str(), &params, &pResp, settings.strBaseUrl.c_str(),
                                  &nRespLen, &strReason, &nHttpStatus);
    if (rc != 0) {
        QV_LOG_ERROR(call.szOperation, "SyncRequest error:%d", rc);
        if (!strReason.empty()) QV_LOG_ERROR(call.szOperation, "%s", strReason.c_str());
        return QUORVANE_E_TRANSPORT_BASE + (rc < 0 ? -rc : rc);
    }
    return CheckResponseFromPlatform(pResp, record..., nHttpStatus);
}

// Alias and tag operations differ only in these.
struct LabelOperation {
    const char* szName;
    int nPathIndex;
    const char* szValueField;                          // added after "clientId" by a setter
    int (*fnReader)(const Json::Value&, std::string&);  // run on "data" by a reader
};

const LabelOperation kSetAlias = {"SetClientAliasOnPlatform", kPathSetAlias, "alias", nullptr};
const LabelOperation kGetAlias = {"GetClientAliasFromPlatform", kPathGetAlias, nullptr, ParseAliasFromPlatform};
const LabelOperation kSetTags = {"SetClientTagsFromPlatform", kPathSetTags, "tags", nullptr};
const LabelOperation kGetTags = {"GetClientTagsFromPlatform", kPathGetTags, nullptr, ParseTagsFromPlatform};

int RunLabelOperation(const LabelOperation& op, const OperationSettings& settings, const char* szValue,
                      std::string* pstrOut) {
    ParamMap params;
    params.AddParam("appKey", settings.strAppKey);
    params.AddParam("clientId", settings.strClientId);
    if (op.szValueField != nullptr) {
        params.AddParam(op.szValueField, szValue != nullptr ? TextForPlatform(szValue).c_str() : nullptr);
    }

    PlatformResponse response;
    const int nRet = PostAndCheck({op.szName, op.nPathIndex, settings}, params, response);
    if (nRet != QUORVANE_OK || op.fnReader == nullptr) return nRet;
    return op.fnReader(response.jvData, *pstrOut);
}

// The permission requests share their fields; only the grant sends the token.
ParamMap PermissionParams(const OperationSettings& settings, const std::string& strSessionId,
                          const std::string& strUsername, bool bWithToken) {
    const ClientInfo info;  // computes the device signature once per process, although it is not sent
    ParamMap params;
    params.AddParam("appKey", settings.strAppKey);
    params.AddParam("clientId", settings.strClientId);
    params.AddParam("sessionId", TextForPlatform(strSessionId));
    params.AddParam("username", TextForPlatform(strUsername));
    if (bWithToken) params.AddParam("token", info.strToken);
    params.AddParam("clientType", info.nClientType);
    return params;
}

enum class MemberRead { kFound, kDataNotObject, kNotString };

// "data" must be an object (null counts as one without members) holding szMember as a string,
// an identifier kept in UTF-8.
MemberRead ReadIdentifierMember(const Json::Value& jvData, const char* szMember, std::string& strOut) {
    if (jvData.type() != Json::nullValue && jvData.type() != Json::objectValue) return MemberRead::kDataNotObject;
    const Json::Value& jvMember = jvData[szMember];
    if (jvMember.type() != Json::stringValue) return MemberRead::kNotString;
    strOut = Utf8Identifier(jvMember.asString());
    return MemberRead::kFound;
}

}  // namespace

int GetClientIdAndMQTTInfoFromPlatform(const OperationSettings& settings, std::string& strClientId,
                                       std::string& strServerURI) {
    const ClientInfo info;
    ParamMap params;
    params.AddParam("appKey", settings.strAppKey);
    params.AddParam("token", info.strToken);
    params.AddParam("mac", info.strMac);
    params.AddParam("clientType", info.nClientType);
    params.AddParam("version", info.strVersion);

    PlatformResponse response;
    int nRet = PostAndCheck({"GetClientIdAndMQTTInfoFromPlatform", kPathGetClientId, settings}, params, response);
    if (nRet != QUORVANE_OK) return nRet;
    // Both or neither: the outputs change only when both members were read.
    std::string strNewClientId;
    std::string strNewServerURI;
    nRet = ParseClientIdFromPlatform(response.jvData, strNewClientId);
    if (nRet != QUORVANE_OK) return nRet;
    nRet = ParseMQTTServerInfoFromPlatform(response.jvData, strNewServerURI);
    if (nRet != QUORVANE_OK) return nRet;
    strClientId = strNewClientId;
    strServerURI = strNewServerURI;
    return QUORVANE_OK;
}

int ParseClientIdFromPlatform(const Json::Value& jvData, std::string& strClientId) {
    switch (ReadIdentifierMember(jvData, "clientId", strClientId)) {
        case MemberRead::kFound:
            return QUORVANE_OK;
        case MemberRead::kDataNotObject:
            QV_LOG_ERROR("ParseClientIdFromPlatform", "ParseClientIdFromPlatform Data Not Object, Type = %d",
                         static_cast<int>(jvData.type()));
            return QUORVANE_E_BAD_MEMBER;
        case MemberRead::kNotString:
            break;
    }
    QV_LOG_ERROR("ParseClientIdFromPlatform", "Json Parser [%s] Failed, jvData Not String!", "clientId");
    return QUORVANE_E_BAD_MEMBER;
}

int ParseMQTTServerInfoFromPlatform(const Json::Value& jvData, std::string& strServerURI) {
    switch (ReadIdentifierMember(jvData, "mqtts", strServerURI)) {
        case MemberRead::kFound:
            return QUORVANE_OK;
        case MemberRead::kDataNotObject:
            QV_LOG_ERROR("ParseMQTTServerInfoFromPlatform", "ParseMQTTServerInfoFromPlatform Data Not Object, Type = %d",
                         static_cast<int>(jvData.type()));
            return QUORVANE_E_BAD_MEMBER;
        case MemberRead::kNotString:
            break;
    }
    QV_LOG_ERROR("ParseMQTTServerInfoFromPlatform", "Json Parser [%s] Failed. jvData Not String!", "mqtts");
    return QUORVANE_E_BAD_MEMBER;
}

int SetClientAliasOnPlatform(const OperationSettings& settings, const char* szAlias) {
    return RunLabelOperation(kSetAlias, settings, szAlias, nullptr);
}

int GetClientAliasFromPlatform(const OperationSettings& settings, std::string& strAlias) {
    return RunLabelOperation(kGetAlias, settings, nullptr, &strAlias);
}

int SetClientTagsFromPlatform(const OperationSettings& settings, const char* szTags) {
    return RunLabelOperation(kSetTags, settings, szTags, nullptr);
}

int GetClientTagsFromPlatform(const OperationSettings& settings, std::string& strTags) {
    return RunLabelOperation(kGetTags, settings, nullptr, &strTags);
}

int ParseAliasFromPlatform(const Json::Value& jvData, std::string& strAlias) {
    if (jvData.type() == Json::stringValue) {
        strAlias = TextFromPlatform(jvData.asString());
        return QUORVANE_OK;
    }
    QV_LOG_ERROR("ParseAliasFromPlatform", "ParseAliasFromPlatform Data Not String, Type = %d",
                 static_cast<int>(jvData.type()));
    return QUORVANE_E_BAD_MEMBER;
}

int ParseTagsFromPlatform(const Json::Value& jvData, std::string& strTags) {
    if (jvData.type() != Json::nullValue && jvData.type() != Json::arrayValue) {
        QV_LOG_ERROR("ParseTagsFromPlatform", "ParseTagsFromPlatform Data Not Array, Type = %d",
                     static_cast<int>(jvData.type()));
        return QUORVANE_E_BAD_MEMBER;
    }
    std::string strJoined;
    for (Json::ArrayIndex nIndex = 0; nIndex < jvData.size(); ++nIndex) {
        const Json::Value& jvTag = jvData[nIndex];
        if (jvTag.type() == Json::arrayValue || jvTag.type() == Json::objectValue) {
            QV_LOG_ERROR("ParseTagsFromPlatform", "ParseTagsFromPlatform Tag Not Text, Index = %u, Type = %d",
                         static_cast<unsigned>(nIndex), static_cast<int>(jvTag.type()));
            return QUORVANE_E_BAD_MEMBER;
        }
        if (nIndex > 0) strJoined += ',';
        strJoined += jvTag.asString();  // numbers give their decimal text, null the empty text
    }
    strTags += TextFromPlatform(strJoined);  // joined first: one conversion, one shift state
    return QUORVANE_OK;
}

int GrantPermissionToSubscribePrivateMessage(const OperationSettings& settings, const std::string& strSessionId,
                                             const std::string& strUsername, std::string& strTicketOut) {
    const ParamMap params = PermissionParams(settings, strSessionId, strUsername, true);
    TicketResponse response;
    const int nRet =
        PostAndCheck({"GrantPermissionToSubscribePrivateMessage", kPathPushStart, settings}, params, response);
    if (nRet != QUORVANE_OK) return nRet;
    strTicketOut = response.strTicket;
    return QUORVANE_OK;
}

int RevokePermissionToSubscribePrivateMessage(const OperationSettings& settings, const std::string& strSessionId,
                                              const std::string& strUsername) {
    const ParamMap params = PermissionParams(settings, strSessionId, strUsername, false);
    return PostAndCheck({"RevokePermissionToSubscribePrivateMessage", kPathPushStop, settings}, params);
}
