/*
 * Keeps apps with their clients and grants in memory and answers the platform's requests on them.
 * Handle looks the path up in the Endpoints table, checks credentials, form fields and, where the
 * row asks for it, the client, then calls the row's handler with a Request. Handlers run under the
 * mutex Handle holds and do not lock it themselves. A client must register before its other calls
 * succeed, and the tickets GrantPrivate stores are the ones ResolvePushTopic accepts.
 */
#include "PlatformState.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>

#include "FormBody.h"

namespace qvplatform {

namespace {

// Used only to build the public topic; the clientType a request carries is checked for being a
// number but not compared with this.
constexpr int kClientType = 5;  // the client type the library registers with

// Two digits a byte, high half first: 0xa5 becomes "a5".
std::string Hex(const unsigned char* pBytes, size_t nLen) {
    static const char szDigits[] = "0123456789abcdef";
    std::string strOut;
    for (size_t i = 0; i < nLen; ++i) {
        strOut += szDigits[pBytes[i] >> 4];
        strOut += szDigits[pBytes[i] & 0x0f];
    }
    return strOut;
}

// Strict Base64 (standard alphabet, padded); false for anything else.
bool DecodeBase64(const std::string& strIn, std::string& strOut) {
    // Gives the six-bit value of a character, or -1. "=" gives -1 too, so padding in a wrong place
    // is refused like any foreign character.
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    if (strIn.empty() || strIn.size() % 4 != 0) return false;
    strOut.clear();
    for (size_t i = 0; i < strIn.size(); i += 4) {
        const bool bLast = i + 4 == strIn.size();
        int n[4];
        int nPad = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = strIn[i + j];
            // Padding is accepted only as the third or fourth character of the last group.
            if (c == '=' && bLast && j >= 2) {
                n[j] = 0;
                ++nPad;
                continue;
            }
            // Once padding has begun nothing but padding may follow: "QQ=A" is refused.
            if (nPad > 0 || (n[j] = value(c)) < 0) return false;
        }
        // Four six-bit values make 24 bits: "SzpT" is 18, 51, 41, 19, together 0x4B3A53, the bytes
        // "K:S". One "=" drops the third byte, two drop the second as well.
        const unsigned nBits = (n[0] << 18) | (n[1] << 12) | (n[2] << 6) | n[3];
        strOut += static_cast<char>((nBits >> 16) & 0xff);
        if (nPad < 2) strOut += static_cast<char>((nBits >> 8) & 0xff);
        if (nPad < 1) strOut += static_cast<char>(nBits & 0xff);
    }
    return true;
}

bool IsDecimal(const std::string& str) {
    // At most nine digits, so the largest accepted number, 999999999, fits a 32-bit int.
    if (str.empty() || str.size() > 9) return false;
    for (char c : str)
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Tags arrive as one text; the platform keeps the pieces between commas. The empty text is
// the empty set.
std::vector<std::string> SplitTags(const std::string& strTags) {
    // Empty pieces are kept: "a,,b" gives three tags, the middle one empty.
    std::vector<std::string> vecTags;
    if (strTags.empty()) return vecTags;
    size_t nStart = 0;
    while (true) {
        const size_t nComma = strTags.find(',', nStart);
        vecTags.push_back(strTags.substr(nStart, nComma == std::string::npos ? std::string::npos
                                                                            : nComma - nStart));
        if (nComma == std::string::npos) break;
        nStart = nComma + 1;
    }
    return vecTags;
}

}  // namespace

Answer Answer::Ok() {
    Answer a;
    a.jvBody["status"] = 200;
    a.jvBody["message"] = "ok";
    return a;
}

// The same number goes into the HTTP status and the body's "status", so a client can read either.
Answer Answer::Error(int nStatus, const std::string& strMessage) {
    Answer a;
    a.nHttpStatus = nStatus;
    a.jvBody["status"] = nStatus;
    a.jvBody["message"] = strMessage;
    return a;
}

// What Handle has established about one request before the handler runs. The pointers lead into
// the shared state and are meant for use only while Handle holds the lock.
struct CPlatformState::Request {
    std::string strAppKey;
    App* pApp = nullptr;
    FormFields fields;
    Client* pClient = nullptr;  // set for endpoints that need a registered client
};

// Each row holds the path, the fields that must be present, whether clientId must name a
// registered client, and the handler. Registration has false there because it is what creates the
// client. IsPlatformPath, PlatformPaths and Handle all read this table, so a new row reaches all
// three.
const std::vector<CPlatformState::Endpoint>& CPlatformState::Endpoints() {
    static const std::vector<Endpoint> vecEndpoints = {
        {"/v1/getClientId", {"appKey", "token", "mac", "clientType", "version"}, false,
         &CPlatformState::Register},
        {"/v1/setAlias", {"appKey", "clientId", "alias"}, true, &CPlatformState::SetAlias},
        {"/v1/getAlias", {"appKey", "clientId"}, true, &CPlatformState::GetAlias},
        {"/v1/setTags", {"appKey", "clientId", "tags"}, true, &CPlatformState::SetTags},
        {"/v1/getTags", {"appKey", "clientId"}, true, &CPlatformState::GetTags},
        {"/api/push/start", {"appKey", "clientId", "sessionId", "username", "token", "clientType"},
         true, &CPlatformState::GrantPrivate},
        {"/api/push/stop", {"appKey", "clientId", "sessionId", "username", "clientType"}, true,
         &CPlatformState::RevokePrivate},
    };
    return vecEndpoints;
}

CPlatformState::CPlatformState(std::map<std::string, std::string> mapAppSecrets,
                               std::string strBroker)
    : strBrokerUri(std::move(strBroker)) {
    // The only place that adds apps; the lookups elsewhere use find, so an unknown key creates no
    // entry.
    for (auto& app : mapAppSecrets) mapApps[app.first].strSecret = app.second;
}

bool CPlatformState::IsPlatformPath(const std::string& strPath) {
    for (const Endpoint& e : Endpoints())
        if (strPath == e.szPath) return true;
    return false;
}

std::vector<std::string> CPlatformState::PlatformPaths() {
    std::vector<std::string> vecPaths;
    for (const Endpoint& e : Endpoints()) vecPaths.emplace_back(e.szPath);
    return vecPaths;
}

// The line break between the two parts keeps pairs such as "ab" with "c" and "a" with "bc" from
// hashing the same input.
std::string CPlatformState::ClientIdFor(const std::string& strAppKey, const std::string& strMac) {
    // A digest keeps the identifier stable across restarts and within the 23 characters
    // every MQTT 3.1.1 broker accepts.
    const std::string strInput = strAppKey + '\n' + strMac;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int nLen = 0;
    EVP_Digest(strInput.data(), strInput.size(), digest, &nLen, EVP_sha256(), nullptr);
    // The first 10 digest bytes give 20 hex digits, 22 characters with the prefix.
    return "qv" + Hex(digest, 10);
}

Answer CPlatformState::Handle(const std::string& strPath, const std::string& strAuthorization,
                              const std::string& strBody) {
    const Endpoint* pEndpoint = nullptr;
    for (const Endpoint& e : Endpoints())
        if (strPath == e.szPath) pEndpoint = &e;
    if (pEndpoint == nullptr) return Answer::Error(404, "no such endpoint: " + strPath);

    // Basic credentials: app key and app secret.
    const std::string strScheme = "Basic ";
    std::string strCredentials;
    // A header shorter than the scheme compares unequal, so the substr below starts inside the
    // text or at its end. "Basic " with nothing after it is refused by DecodeBase64.
    if (strAuthorization.compare(0, strScheme.size(), strScheme) != 0)
        return Answer::Error(401, "missing Basic credentials (app key and app secret)");
    if (!DecodeBase64(strAuthorization.substr(strScheme.size()), strCredentials) ||
        strCredentials.find(':') == std::string::npos)
        return Answer::Error(401, "malformed Basic credentials");
    // Split at the first colon, so a secret may contain colons but an app key cannot.
    const std::string strKey = strCredentials.substr(0, strCredentials.find(':'));
    const std::string strSecret = strCredentials.substr(strCredentials.find(':') + 1);

    // Held until the handler has returned, which keeps the pointers in the Request usable.
    // std::mutex is not recursive, so a handler must not call Handle or ResolvePushTopic.
    std::lock_guard<std::mutex> lock(mutex);
    auto itApp = mapApps.find(strKey);
    if (itApp == mapApps.end()) return Answer::Error(401, "unknown app key");
    if (itApp->second.strSecret != strSecret) return Answer::Error(401, "wrong app secret");

    Request req;
    std::string strError;
    // Parsed only after the credentials match, so a bad body sent with wrong credentials gets 401,
    // not 400.
    if (!DecodeFormBody(strBody, req.fields, strError)) return Answer::Error(400, strError);
    // Presence is what counts: an empty "alias" or "tags" passes and clears the stored value.
    for (const char* szField : pEndpoint->vecFields)
        if (!req.fields.Has(szField))
            return Answer::Error(400, std::string("missing form field \"") + szField + "\"");
    if (req.fields.Has("clientType") && !IsDecimal(req.fields.Get("clientType")))
        return Answer::Error(400, "form field \"clientType\" is not a number");
    // Ties the form to the app that authenticated; one app's secret does not serve for another's
    // key.
    if (req.fields.Get("appKey") != strKey)
        return Answer::Error(403, "form field \"appKey\" does not match the credentials");
    req.strAppKey = strKey;
    req.pApp = &itApp->second;
    if (pEndpoint->bNeedsClient) {
        // Searched among this app's clients only, so an identifier registered under another app is
        // unknown here.
        auto itClient = req.pApp->mapClients.find(req.fields.Get("clientId"));
        if (itClient == req.pApp->mapClients.end())
            return Answer::Error(404, "unknown clientId: register first");
        req.pClient = &itClient->second;
    }
    // The parentheses are needed: a call binds tighter than "->*".
    return (this->*pEndpoint->fnHandler)(req);
}

Answer CPlatformState::Register(Request& req) {
    const std::string strMac = req.fields.Get("mac");
    // The same key and MAC give the same identifier, so registering again finds the existing entry
    // instead of adding one.
    const std::string strClientId = ClientIdFor(req.strAppKey, strMac);
    req.pApp->mapClients[strClientId].strMac = strMac;  // keeps alias and tags of a re-registration
    Answer a = Answer::Ok();
    a.jvBody["data"]["clientId"] = strClientId;
    a.jvBody["data"]["mqtts"] = strBrokerUri;
    return a;
}

Answer CPlatformState::SetAlias(Request& req) {
    req.pClient->strAlias = req.fields.Get("alias");
    Answer a = Answer::Ok();
    a.jvBody["data"] = req.pClient->strAlias;
    return a;
}

Answer CPlatformState::GetAlias(Request& req) {
    Answer a = Answer::Ok();
    a.jvBody["data"] = req.pClient->strAlias;
    return a;
}

Answer CPlatformState::SetTags(Request& req) {
    // Replaces the whole set rather than adding to it; the answer is then read back from what was
    // stored.
    req.pClient->vecTags = SplitTags(req.fields.Get("tags"));
    return GetTags(req);
}

Answer CPlatformState::GetTags(Request& req) {
    Answer a = Answer::Ok();
    // Set explicitly so that a client without tags gets an empty array and not null.
    a.jvBody["data"] = Json::Value(Json::arrayValue);
    for (const std::string& strTag : req.pClient->vecTags) a.jvBody["data"].append(strTag);
    return a;
}

Answer CPlatformState::GrantPrivate(Request& req) {
    const std::string strClientId = req.fields.Get("clientId");
    const std::string strSessionId = req.fields.Get("sessionId");
    const std::string strUsername = req.fields.Get("username");
    // A repeated grant for the same client, session and user gives the same ticket.
    std::string strTicket;
    // At most one grant can match, because a new one is stored only when this search finds none,
    // all under the lock.
    for (const auto& grant : req.pApp->mapGrants)
        if (grant.second.strClientId == strClientId && grant.second.strSessionId == strSessionId &&
            grant.second.strUsername == strUsername)
            strTicket = grant.first;
    if (strTicket.empty()) {
        // Random, so that a ticket cannot be guessed from the session and user; hex digits
        // only, so that the private topic holds no "/", "+" or "#".
        unsigned char bytes[16];
        // RAND_bytes returns 1 on success; on failure no grant is stored.
        if (RAND_bytes(bytes, sizeof(bytes)) != 1)
            return Answer::Error(500, "no random bytes for a ticket");
        strTicket = Hex(bytes, sizeof(bytes));
        // Keyed by the ticket, since ResolvePushTopic has only the ticket to search by.
        req.pApp->mapGrants[strTicket] = Grant{strClientId, strSessionId, strUsername};
    }
    Answer a = Answer::Ok();
    // The ticket sits at the top level of the body, not under "data" as the other endpoints'
    // results do.
    a.jvBody["ticket"] = strTicket;
    return a;
}

Answer CPlatformState::RevokePrivate(Request& req) {
    // Revoking what was not granted is not an error: the permission is gone either way.
    for (auto it = req.pApp->mapGrants.begin(); it != req.pApp->mapGrants.end();) {
        if (it->second.strClientId == req.fields.Get("clientId") &&
            it->second.strSessionId == req.fields.Get("sessionId") &&
            it->second.strUsername == req.fields.Get("username"))
            it = req.pApp->mapGrants.erase(it);
        else
            ++it;
    }
    return Answer::Ok();
}

// Finds the topic to push to, leaving strTopic empty on every error. It takes the lock itself, and
// strTicket is ignored when bPublic is set.
Answer CPlatformState::ResolvePushTopic(const std::string& strAppKey, bool bPublic,
                                        const std::string& strTicket, std::string& strTopic) {
    strTopic.clear();
    std::lock_guard<std::mutex> lock(mutex);
    auto itApp = mapApps.find(strAppKey);
    if (itApp == mapApps.end()) return Answer::Error(404, "unknown app key");
    if (bPublic) {
        // For an app key "K" this is "/K/5".
        strTopic = "/" + strAppKey + "/" + std::to_string(kClientType);
        return Answer::Ok();
    }
    // Only this app's grants are searched, so a revoked ticket or one of another app gets 404.
    if (itApp->second.mapGrants.count(strTicket) == 0)
        return Answer::Error(404, "no such ticket granted for this app");
    strTopic = "/" + strAppKey + "/ticket/" + strTicket;
    return Answer::Ok();
}

}  // namespace qvplatform
