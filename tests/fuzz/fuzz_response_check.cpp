// libFuzzer target: a platform answer, as the transport hands it over (text up to its first
// NUL), through the three forms of the response check and, where the third form accepts
// it, through the readers of registration, alias and tags. Beside crashes, leaks and hangs
// it catches forms that disagree about the same answer, and texts that leave the check or a
// reader in anything but the code page: UTF-8 here (the setting is unset), so every text
// handed out must be well-formed UTF-8 whatever bytes or escapes the answer held.
#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>

#include "PlatformResponse.h"
#include "PushDataAccess.h"

namespace {

void Require(bool bHolds, const char* szWhat, const std::string& strText) {
    if (bHolds) return;
    std::fprintf(stderr, "response check: %s\nanswer: %s\n", szWhat, strText.c_str());
    std::abort();
}

bool IsResultCode(int nRet) { return nRet == 0 || nRet >= 40001; }

// Checked by iconv, not by the library's own validator.
bool IsValidUtf8(const std::string& strText) {
    static const iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) std::abort();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* pIn = const_cast<char*>(strText.data());
    size_t nLeft = strText.size();
    char szChunk[1024];
    while (nLeft > 0) {
        char* pOut = szChunk;
        size_t nRoom = sizeof(szChunk);
        if (iconv(cd, &pIn, &nLeft, &pOut, &nRoom) == static_cast<size_t>(-1) && errno != E2BIG) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*pArgc*/, char*** /*pArgv*/) {
    unsetenv("QUORVANE_CODE_PAGE");  // the properties above are those of UTF-8
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string strText = std::string(reinterpret_cast<const char*>(pData), nSize).c_str();

    const int nStatusOnly = CheckResponseFromPlatform(strText.c_str());
    TicketResponse ticket;
    const int nTicket = CheckResponseFromPlatform(strText.c_str(), ticket);
    PlatformResponse response;
    const int nResponse = CheckResponseFromPlatform(strText.c_str(), response);

    Require(IsResultCode(nStatusOnly) && IsResultCode(nTicket) && IsResultCode(nResponse), "unexpected code",
            strText);
    // The ticket and the data forms read the status the same way, from the same default.
    Require(ticket.nStatus == response.nStatus, "the forms read different statuses", strText);
    const bool bAccepted = ticket.nStatus == 0 || ticket.nStatus == 200;
    if (!bAccepted) {
        // A refused status decides every form alike: 40000 + |status|, or 40001 when that
        // would not fit 32 bits.
        const int64_t nCode = 40000 + (ticket.nStatus < 0 ? -static_cast<int64_t>(ticket.nStatus) : ticket.nStatus);
        const int nExpected = nCode > INT32_MAX ? 40001 : static_cast<int>(nCode);
        Require(nTicket == nExpected && nResponse == nExpected && nStatusOnly == nExpected,
                "a refused status gives different codes", strText);
    }
    // What the status-only form accepts parsed, with an accepted status, in the other forms too.
    if (nStatusOnly == 0) {
        Require(bAccepted && nTicket != 40001 && nResponse != 40001, "status-only form accepts, another refuses",
                strText);
    }
    if (nTicket != 0) Require(ticket.strTicket.empty(), "ticket filled on failure", strText);
    Require(IsValidUtf8(ticket.strTicket), "ticket not well-formed UTF-8", strText);
    Require(IsValidUtf8(response.strMessage), "message not in the code page", strText);

    if (nResponse != 0) return 0;
    const int nType = static_cast<int>(response.jvData.type());
    Require(response.nDataType == nType, "nDataType is not the type of jvData", strText);
    Require(nType == Json::nullValue || nType == Json::stringValue || nType == Json::arrayValue ||
                nType == Json::objectValue,
            "data of a type the check refuses", strText);

    std::string strClientId, strServerURI, strAlias, strTags;
    const int nReaders[] = {
        ParseClientIdFromPlatform(response.jvData, strClientId),
        ParseMQTTServerInfoFromPlatform(response.jvData, strServerURI),
        ParseAliasFromPlatform(response.jvData, strAlias),
        ParseTagsFromPlatform(response.jvData, strTags),
    };
    for (const int nReader : nReaders) Require(nReader == 0 || nReader == 40002, "reader: unexpected code", strText);
    for (const std::string* pstrOut : {&strClientId, &strServerURI, &strAlias, &strTags}) {
        Require(IsValidUtf8(*pstrOut), "reader's text not in the code page", strText);
    }
    return 0;
}
