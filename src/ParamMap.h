// The pieces of one platform call: the form fields, their serialisation, the request paths,
// the POST itself and the guard over the answer's buffer.
#pragma once

#include <cstdint>
#include <map>
#include <string>

// The form fields of one request: ascending by name (bytes compared as unsigned values), each
// name at most once, the first value kept.
class ParamMap {
public:
    // Values the application supplies. A null name or value is a caller's fault: asserts in
    // debug builds, adds nothing otherwise.
    void AddParam(const char* szName, const char* szValue);
    // Values from the settings and the client identity. A null name: as above.
    void AddParam(const char* szName, const std::string& strValue);
    // Decimal text of nValue; 0 is refused like a null value.
    void AddParam(const char* szName, int32_t nValue);

    const std::map<std::string, std::string>& Fields() const { return mapParams; }

private:
    void Insert(const char* szName, std::string strValue);

    std::map<std::string, std::string> mapParams;
};

// "name=value" pairs joined by "&" in the map's order. In names and values the bytes "%",
// "&", "+" and "=" go out as %25, %26, %2B and %3D, so that no value can add or override a
// field, or arrive altered once the server decodes the form; every other byte is sent as is.
std::string SerializeParams(const ParamMap& params);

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
// null) receives the transport's reason for a failure (CRequest::SyncRequest).
int PostToPlatform(int nPathIndex, const char* szUserPwd, const ParamMap* pParams, char** ppResp,
                   const char* szBaseUrl, int* pnRespLen, std::string* pstrError = nullptr);

// Frees the response buffer behind a caller's pointer and nulls the pointer, when the
// guard ends or earlier by Release.
class ResponseBufferGuard {
public:
    explicit ResponseBufferGuard(char** ppResp) : ppGuarded(ppResp) {}
    ~ResponseBufferGuard() { Release(); }
    ResponseBufferGuard(const ResponseBufferGuard&) = delete;
    ResponseBufferGuard& operator=(const ResponseBufferGuard&) = delete;

    void Release();

private:
    char** ppGuarded;
};
