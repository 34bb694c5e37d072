/*
 * Turns the fields of one platform request into a form body and posts it. Callers fill a ParamMap,
 * then PostToPlatform serialises it, builds the URL and sends both through a CRequest shared by
 * the whole process. The answer comes back in a heap buffer, which ResponseBufferGuard frees.
 */
#include "ParamMap.h"

#include <cassert>
#include <cstdlib>

#include "CRequest.h"

namespace {

// The order must match the PlatformPath values in the header: kPathSetTags is 4, and entry 4 is
// "/v1/setTags".
const char* const kPlatformPaths[] = {
    "/v1",         "/v1/getClientId", "/v1/setAlias",    "/v1/getAlias",   "/v1/setTags",
    "/v1/getTags", "/v1/callback",    "/api/push/start", "/api/push/stop",
};
constexpr unsigned kPlatformPathCount = sizeof(kPlatformPaths) / sizeof(kPlatformPaths[0]);

// "a=1&b" becomes "a%3D1%26b". "%" is escaped too, or a literal "%26" in a value would be decoded
// as "&".
void AppendEscaped(std::string& strOut, const std::string& strText) {
    for (const char c : strText) {
        switch (c) {
            case '%': strOut += "%25"; break;
            case '&': strOut += "%26"; break;
            case '+': strOut += "%2B"; break;
            case '=': strOut += "%3D"; break;
            default: strOut += c; break;
        }
    }
}

// Created on the first call, also when that comes from several threads at once.
CRequest& SharedRequest() {
    static CRequest request;
    return request;
}

}  // namespace

void ParamMap::Insert(const char* szName, std::string strValue) {
    mapParams.emplace(szName, std::move(strValue));  // keeps the first value of a name
}

void ParamMap::AddParam(const char* szName, const char* szValue) {
    assert(szName != nullptr && szValue != nullptr && "PushDataAccess: AddParam needs a name and a value");
    // Repeats the assert's test for builds where NDEBUG removes it. An empty value passes and is
    // sent as "name=".
    if (szName == nullptr || szValue == nullptr) return;
    Insert(szName, szValue);
}

void ParamMap::AddParam(const char* szName, const std::string& strValue) {
    assert(szName != nullptr && "PushDataAccess: AddParam needs a name");
    if (szName == nullptr) return;
    Insert(szName, strValue);
}

void ParamMap::AddParam(const char* szName, int32_t nValue) {
    assert(szName != nullptr && nValue != 0 && "PushDataAccess: AddParam needs a name and a non-zero value");
    if (szName == nullptr || nValue == 0) return;
    // Negative values pass: -5 is sent as "-5".
    Insert(szName, std::to_string(nValue));
}

std::string SerializeParams(const ParamMap& params) {
    std::string strBody;
    for (const auto& field : params.Fields()) {
        // Each pair adds at least "=", so an empty body means that this is the first field. Fields
        // b="x+y" and a="1" give "a=1&b=x%2By".
        if (!strBody.empty()) strBody += '&';
        AppendEscaped(strBody, field.first);
        strBody += '=';
        AppendEscaped(strBody, field.second);
    }
    return strBody;
}

const char* GetPlatformPath(int nIndex) {
    // A negative index wraps to a huge unsigned value, so the one comparison below rejects both
    // ends of the range.
    const unsigned nUnsigned = static_cast<unsigned>(nIndex);
    return nUnsigned < kPlatformPathCount ? kPlatformPaths[nUnsigned] : "";
}

int PostToPlatform(int nPathIndex, const char* szUserPwd, const ParamMap* pParams, char** ppResp,
                   const char* szBaseUrl, int* pnRespLen, std::string* pstrError) {
    if (pParams == nullptr || szBaseUrl == nullptr) return CURLE_COULDNT_CONNECT;  // missing argument: 7
    const std::string strBody = SerializeParams(*pParams);
    std::string strUrl(szBaseUrl);
    // "https://host/" would post to "//v1/...", which servers answer with 404.
    while (!strUrl.empty() && strUrl.back() == '/') strUrl.pop_back();
    strUrl += GetPlatformPath(nPathIndex);
    return SharedRequest().SyncRequest(strUrl.c_str(), szUserPwd, strBody.c_str(), ppResp, pnRespLen, pstrError);
}

void ResponseBufferGuard::Release() {
    if (ppGuarded != nullptr && *ppGuarded != nullptr) {
        // The buffer must come from malloc or its relatives. Nulling the caller's pointer makes a
        // second Release, or the destructor after it, do nothing.
        std::free(*ppGuarded);
        *ppGuarded = nullptr;
    }
}
