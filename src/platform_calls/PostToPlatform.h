// The request paths of the platform and the POST of one platform call to one of them.
#pragma once

#include <string>

#include "ParamMap.h"

// Indexes into the table of request paths.
enum PlatformPath : int {
    kPathV1 = 0,
    kPathGetClientId = 1,
    kPathSetAlias = 2,
    kPathGetAlias = 3,
    kPathSetTags = 4,
    kPathGetTags = 5,
    kPathCallback = 6,
    kPathPushStart = 7,
    kPathPushStop = 8,
};

// The path for nIndex ("/v1/getClientId" for 1, ...), or the empty text outside 0 to 8.
const char* GetPlatformPath(int nIndex);

// POSTs the serialised fields to szBaseUrl followed by the path, through the one CRequest of
// the process; trailing "/" of the base URL are dropped, since every path begins with one.
// Returns CRequest::SyncRequest's result unchanged (7 also when szBaseUrl or pParams is null).
// Except at 7 the caller owns *ppResp; keep it under a ResponseBufferGuard. pstrError (may be
// null) receives the transport's reason for a failure, pnHttpStatus (may be null) the answer's
// HTTP status (CRequest::SyncRequest).
int PostToPlatform(int nPathIndex, const char* szUserPwd, const ParamMap* pParams, char** ppResp,
                   const char* szBaseUrl, int* pnRespLen, std::string* pstrError = nullptr,
                   int* pnHttpStatus = nullptr);
