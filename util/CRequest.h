// Blocking HTTPS POST through libcurl's easy interface: Basic authorisation, form body,
// the answer handed back as the bytes received with its HTTP status. Knows nothing of the
// platform's paths, fields, JSON or the code page, and does not judge the HTTP status.
#pragma once

#include <curl/curl.h>

#include <string>

// Answers longer than this end the transfer with CURLE_WRITE_ERROR; the answer's buffer never
// grows past it.
constexpr size_t kMaxResponseBytes = 16 * 1024 * 1024;

// Redirects followed at most; one more ends the transfer with CURLE_TOO_MANY_REDIRECTS, so a
// platform that redirects to itself fails at once instead of at the time-out.
constexpr long kMaxRedirects = 5;

// Transfer options handed to PerformHttpPost.
struct RequestOption {
    bool bTrace = false;  // libcurl's verbose mode through CurlTraceCallback
};

class CRequest {
public:
    // POSTs szPostFields to szUrl with the credentials szUserPwd ("key:secret", may be null).
    // Returns 0 when the transfer completed, whatever the HTTP status; 7 when szUrl,
    // szPostFields, ppResp or pnRespLen is null (nothing written); 2 when no transfer handle
    // could be created; otherwise libcurl's result code. Except at 7, *ppResp receives a
    // malloc'd, NUL-terminated copy of the answer up to its first NUL byte, unconverted
    // (UTF-8 from the platform; the caller frees it) and *pnRespLen its length; when that
    // buffer cannot be allocated the result is CURLE_OUT_OF_MEMORY, *ppResp is null and
    // *pnRespLen 0.
    // Redirects are followed to https:// only, kMaxRedirects at most; an answer longer than
    // kMaxResponseBytes ends the transfer with CURLE_WRITE_ERROR. Except at 7, pstrError (may
    // be null) receives libcurl's own reason for a failure in words, or the empty text on
    // success, and pnHttpStatus (may be null) the HTTP status of the last answer (0 when none
    // arrived).
    // Keeps no state; may run on several threads at once. Blocks up to 20 s to connect and
    // 30 s in all.
    int SyncRequest(const char* szUrl, const char* szUserPwd, const char* szPostFields, char** ppResp,
                    int* pnRespLen, std::string* pstrError = nullptr, int* pnHttpStatus = nullptr);
};

// Sets the transfer options on pCurl, performs the transfer, then releases pCurl and the
// header list. strHeader is the whole header line ("Authorization: Basic ..."), or empty.
// szErrorBuffer (CURL_ERROR_SIZE bytes, may be null) receives libcurl's reason for a failure,
// pnHttpStatus (may be null) the HTTP status of the last answer, 0 when none arrived.
// Returns libcurl's result of the transfer.
CURLcode PerformHttpPost(const RequestOption& option, const std::string& strUrl, const std::string& strUserPwd,
                         const std::string& strHeader, const std::string& strPostFields, std::string& strResp,
                         CURL* pCurl, char* szErrorBuffer = nullptr, int* pnHttpStatus = nullptr);

// libcurl's write function; userdata is the std::string that collects the answer. Refuses
// (returns 0) what would take the answer past kMaxResponseBytes; the string's capacity
// stays within that limit as well.
size_t CurlWriteCallback(char* ptr, size_t size, size_t nmemb, void* userdata);

// libcurl's debug function, installed with bTrace only. Credentials after
// "Authorization: Basic " are shown as "***".
int CurlTraceCallback(CURL* handle, curl_infotype type, char* data, size_t size, void* userptr);
