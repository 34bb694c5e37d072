// The platform operations: registration, alias and tags, private-message permission. Each
// posts one request through PostToPlatform and checks the answer with
// CheckResponseFromPlatform. They take copies of the settings and change nothing in
// SdkContext; the exports store what they return.
//
// Results: 0; 60000 + |rc| when the transport returned rc; otherwise the code of the
// response check or of the reader (40000 + |status|, 40001, 40002).
//
// The texts the readers take from "data" (client identifier, broker URI, alias, tags) leave
// them in the code page; a character it cannot represent becomes "?".
#pragma once

#include <json/json.h>

#include <string>

// Copies of the settings one platform operation works with, taken by its export from
// SdkContext and passed down whole to the POST.
struct OperationSettings {
    std::string strAppKey;
    std::string strAppSecret;
    std::string strBaseUrl;   // the client API's (registration, alias, tags) or the push API's (permission)
    std::string strClientId;  // the registered client; not used by the registration
};

// Registration (first base URL, "/v1/getClientId"). On success strClientId and
// strServerURI receive the answer's "clientId" and "mqtts"; on failure they keep what they
// held.
int GetClientIdAndMQTTInfoFromPlatform(const OperationSettings& settings, std::string& strClientId,
                                       std::string& strServerURI);
// "data" must be an object (or null) holding the member as a string: 0, or 40002.
int ParseClientIdFromPlatform(const Json::Value& jvData, std::string& strClientId);
int ParseMQTTServerInfoFromPlatform(const Json::Value& jvData, std::string& strServerURI);

// Alias and tags (first base URL). The readers write their output only on success.
int SetClientAliasOnPlatform(const OperationSettings& settings, const char* szAlias);
int GetClientAliasFromPlatform(const OperationSettings& settings, std::string& strAlias);
int SetClientTagsFromPlatform(const OperationSettings& settings, const char* szTags);
int GetClientTagsFromPlatform(const OperationSettings& settings, std::string& strTags);
// "data" a string: its text. Otherwise 40002.
int ParseAliasFromPlatform(const Json::Value& jvData, std::string& strAlias);
// "data" an array (or null): the elements' texts joined by "," and appended to strTags.
// Strings give their text, booleans "true"/"false", null the empty text, numbers their
// decimal text; an element that is an array or an object gives 40002 and appends nothing.
int ParseTagsFromPlatform(const Json::Value& jvData, std::string& strTags);

// Private-message permission (second base URL). The grant writes strTicketOut only on
// success.
int GrantPermissionToSubscribePrivateMessage(const OperationSettings& settings, const std::string& strSessionId,
                                             const std::string& strUsername, std::string& strTicketOut);
int RevokePermissionToSubscribePrivateMessage(const OperationSettings& settings, const std::string& strSessionId,
                                              const std::string& strUsername);
