// The platform's request paths, and the POST of one platform call's form to one of them.
#include "PostToPlatform.h"

#include "CRequest.h"

namespace {

const char* const kPlatformPaths[] = {
    "/v1",         "/v1/getClientId", "/v1/setAlias",    "/v1/getAlias",   "/v1/setTags",
    "/v1/getTags", "/v1/callback",    "/api/push/start", "/api/push/stop",
};
constexpr unsigned kPlatformPathCount = sizeof(kPlatformPaths) / sizeof(kPlatformPaths[0]);

// Created on the first call, also when that comes from several threads at once.
CRequest& SharedRequest() {
    static CRequest request;
    return request;
}

}  // namespace

const char* GetPlatformPath(int nIndex) {
    const unsigned nUnsigned = static_cast<unsigned>(nIndex);
    return nUnsigned < kPlatformPathCount ? kPlatformPaths[nUnsigned] : "";
}

int PostToPlatform(int nPathIndex, const char* szUserPwd, const ParamMap* pParams, char** ppResp,
                   const char* szBaseUrl, int* pnRespLen, std::string* pstrError, int* pnHttpStatus) {
    if (pParams == nullptr || szBaseUrl == nullptr) return CURLE_COULDNT_CONNECT;  // missing argument: 7
    const std::string strBody = SerializeParams(*pParams);
    std::string strUrl(szBaseUrl);
    // "https://host/" would post to "//v1/...", which servers answer with 404.
    while (!strUrl.empty() && strUrl.back() == '/') strUrl.pop_back();
    strUrl += GetPlatformPath(nPathIndex);
    return SharedRequest().SyncRequest(strUrl.c_str(), szUserPwd, strBody.c_str(), ppResp, pnRespLen, pstrError,
                                       pnHttpStatus);
}
