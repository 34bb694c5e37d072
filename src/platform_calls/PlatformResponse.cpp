// The checks of the platform's JSON answers and the readers of the values they carry.
#include "PlatformResponse.h"

#include <cctype>
#include <cstdint>
#include <exception>
#include <limits>

#include "LogPrint.h"
#include "Utf8ToAnsi.h"
#include "quorvane.h"

namespace {

constexpr const char* kCheckName = "CheckResponseFromPlatform";

// Any JSON value is accepted as the root; one that is not an object reads as an object
// without members, so member lookups never meet an array or a scalar.
bool ParseAnswer(const std::string& strText, Json::Value& root) {
    try {
        Json::Reader reader;
        if (!reader.parse(strText, root, true)) return false;
    } catch (const std::exception&) {
        return false;  // jsoncpp throws on nesting beyond its depth limit
    }
    if (!root.isObject()) root = Json::Value(Json::objectValue);
    return true;
}

// As the C library's atoi reads: white space, a sign, digits up to the first other byte.
// Values beyond 32 bits saturate instead of overflowing.
int32_t AtoiStatus(const std::string& strText) {
    const char* p = strText.c_str();
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    bool bNegative = false;
    if (*p == '+' || *p == '-') bNegative = (*p++ == '-');
    int64_t nValue = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        nValue = nValue * 10 + (*p - '0');
        if (nValue > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1) break;
    }
    if (bNegative) nValue = -nValue;
    if (nValue > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (nValue < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(nValue);
}

// An integer within 32 bits, or a string read by atoi; anything else leaves nStatus as it is
// and returns false.
bool ReadStatus(const Json::Value& jvStatus, int32_t& nStatus) {
    if (jvStatus.type() == Json::intValue && jvStatus.isInt()) {
        nStatus = jvStatus.asInt();
        return true;
    }
    if (jvStatus.type() == Json::stringValue) {
        nStatus = AtoiStatus(jvStatus.asString());
        return true;
    }
    return false;
}

bool IsKnownFailureHttpStatus(int nHttpStatus) {
    return nHttpStatus != kHttpStatusUnknown && (nHttpStatus < 200 || nHttpStatus > 299);
}

// 40000 + |status|. A status so large that the code would not fit 32 bits is no usable
// status: 40001.
int StatusCode(int32_t nStatus) {
    const int64_t nCode = QUORVANE_E_PLATFORM_STATUS_BASE + (nStatus < 0 ? -static_cast<int64_t>(nStatus) : nStatus);
    return nCode > std::numeric_limits<int32_t>::max() ? QUORVANE_E_BAD_RESPONSE : static_cast<int>(nCode);
}

// The answer as a log line shows it: in the code page, like every text the library writes.
std::string LoggedText(const std::string& strText) { return Utf8ToAnsiString(strText.c_str()); }

// The steps the three forms share: parse, read the status into nStatus (left unchanged when
// the answer has none; the HTTP status then decides whether that may count), accept 0 and
// 200. Returns 0 or the failure code, with its line.
int ParseAndCheckStatus(const std::string& strText, bool bLogParseFailure, int nHttpStatus, Json::Value& root,
                        int32_t& nStatus) {
    if (!ParseAnswer(strText, root)) {
        if (bLogParseFailure) {
            QV_LOG_ERROR(kCheckName, "Parse Platform Reponse Failed! szInfo = %s", LoggedText(strText).c_str());
        }
        return QUORVANE_E_BAD_RESPONSE;
    }
    if (!ReadStatus(root["status"], nStatus) && IsKnownFailureHttpStatus(nHttpStatus)) {
        const int nCode = StatusCode(nHttpStatus);
        QV_LOG_ERROR(kCheckName, "Platform answer without a status, HTTP status %d, szInfo = %s, nRet = %d",
                     nHttpStatus, LoggedText(strText).c_str(), nCode);
        return nCode;
    }
    if (nStatus == 0 || nStatus == 200) return QUORVANE_OK;
    const int nCode = StatusCode(nStatus);
    QV_LOG_ERROR(kCheckName, "Check Platform Response failed,szInfo = %s, nRet = %d ", LoggedText(strText).c_str(),
                 nCode);
    return nCode;
}

std::string TextOf(const char* szText) { return szText != nullptr ? std::string(szText) : std::string(); }

}  // namespace

int CheckResponseFromPlatform(const char* szInfo, int nHttpStatus) {
    const std::string strInfo = TextOf(szInfo);
    Json::Value root;
    int32_t nStatus = -1;  // a missing status thus gives 40001
    return ParseAndCheckStatus(strInfo, true, nHttpStatus, root, nStatus);
}

int CheckResponseFromPlatform(const char* szInfo, TicketResponse& response, int nHttpStatus) {
    const std::string strInfo = TextOf(szInfo);
    Json::Value root;
    const int nRet = ParseAndCheckStatus(strInfo, true, nHttpStatus, root, response.nStatus);
    if (nRet != QUORVANE_OK) return nRet;

    const Json::Value& jvTicket = root["ticket"];
    if (jvTicket.type() == Json::stringValue) {
        // An identifier, not a text for reading: the application hands it back for the
        // private topic, which the MQTT library takes in UTF-8 only.
        response.strTicket = Utf8Identifier(jvTicket.asString());
        return QUORVANE_OK;
    }
    QV_LOG_ERROR(kCheckName, "Parse %s Platform Reponse Failed! szInfo = %s", "ticket", LoggedText(strInfo).c_str());
    return QUORVANE_E_BAD_MEMBER;
}

int CheckResponseFromPlatform(const char* szResp, PlatformResponse& response, int nHttpStatus) {
    const std::string strResp = TextOf(szResp);
    Json::Value root;
    const int nRet = ParseAndCheckStatus(strResp, false, nHttpStatus, root, response.nStatus);
    if (nRet != QUORVANE_OK) return nRet;

    const Json::Value& jvMessage = root["message"];
    if (jvMessage.type() != Json::stringValue) {
        QV_LOG_ERROR(kCheckName, "Json Parser [%s] Failed. szResp : %s ", "message", LoggedText(strResp).c_str());
        return QUORVANE_E_BAD_MEMBER;
    }
    response.strMessage = Utf8TextToAnsi(jvMessage.asString());

    const Json::Value& jvData = root["data"];
    switch (jvData.type()) {
        case Json::intValue:
        case Json::uintValue:
        case Json::realValue:
        case Json::booleanValue:
            QV_LOG_ERROR(kCheckName, "Json Parser [%s] Failed. szResp : %s ", "data", LoggedText(strResp).c_str());
            return QUORVANE_E_BAD_MEMBER;
        default:
            response.nDataType = static_cast<int32_t>(jvData.type());
            response.jvData = jvData;
            return QUORVANE_OK;
    }
}
