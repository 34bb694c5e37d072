// The check of the platform's JSON answers: text in, result code and values out. Knows
// nothing of the transport. The text is the answer as the platform sent it, in UTF-8; it is
// parsed as such, so that "\u00e9" and the raw bytes C3 A9 read alike; the message the check
// hands out and the answer in its log lines are in the code page, the ticket, an identifier,
// stays in UTF-8. jvData keeps the parsed UTF-8; the readers convert what they take from it.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

// The HTTP status a check is handed when the transport gave none (a text checked on its own).
constexpr int kHttpStatusUnknown = 0;

// What the grant check fills.
struct TicketResponse {
    int32_t nStatus = 200;  // as received; stays 200 when the answer has no usable status
    std::string strMessage;  // not filled by the check
    std::string strTicket;   // in UTF-8, well-formed
};

// What the status, message and data check fills.
struct PlatformResponse {
    int32_t nStatus = 200;
    std::string strMessage;  // in the code page
    int32_t nDataType = 0;  // the jsoncpp type number of "data" (null 0, string 4, array 6, object 7)
    Json::Value jvData;      // as parsed: texts in UTF-8
};

// nHttpStatus is the HTTP status the answer came with. An answer with a usable "status" is
// judged by that status alone. One without fails with 40000 + nHttpStatus when nHttpStatus
// is known and not 2xx: a proxy's or load balancer's refusal ({"message":"Too many
// requests"} with 429) never passes for the platform's consent.

// Status only. Returns 0 for status 0 or 200; 40000 + |status| for another status; 40001
// for a text that is not JSON or an answer without a usable status (2xx or unknown HTTP
// status).
int CheckResponseFromPlatform(const char* szInfo, int nHttpStatus = kHttpStatusUnknown);

// Status and "ticket". Returns the codes above, with a missing status counting as 200 when
// the HTTP status is 2xx or unknown, and 40002 when "ticket" is not a string.
int CheckResponseFromPlatform(const char* szInfo, TicketResponse& response, int nHttpStatus = kHttpStatusUnknown);

// Status, "message" and "data". Returns the codes of the ticket form, 40002 when "message"
// is not a string or "data" is a number or a boolean.
int CheckResponseFromPlatform(const char* szResp, PlatformResponse& response, int nHttpStatus = kHttpStatusUnknown);
