// The platform operations: registration, alias and tags, private-message permission. Each
// posts one request through PostToPlatform and checks the answer with
// CheckResponseFromPlatform. They take copies of the settings and change nothing in
// SdkContext; the exports store what they return.
//
// Results: 0; 60000 + |rc| when the transport returned rc; otherwise the code of the
// response check or of the reader (40000 + |status|, 40001, 40002).
#pragma once

#include <json/json.h>

#include <string>

// Registration (first base URL, "/v1/getClientId"). On success strClientId and
// strServerURI receive the answer's "clientId" and "mqtts"; on failure they keep what they
// held.
int GetClientIdAndMQTTInfoFromPlatform(const std::string& strAppKey, const std::string& strAppSecret,
                                       const std::string& strPlatformDomain, std::string& strClientId,
                                       std::string& strServerURI);
// "data" must be an object (or null) holding the member as a string: 0, or 40002.
int ParseClientIdFromPlatform(const Json::Value& jvData, std::string& strClientId);
int ParseMQTTServerInfoFromPlatform(const Json::Value& jvData, std::string& strServerURI);

// Alias and tags (first base URL). The readers write their output only on success.
int SetClientAliasOnPlatform(const std::string& strAppKey, const std::string& strAppSecret,
                             const std::string& strPlatformDomain, const std::string& strClientId,
                             const char* szAlias);
int GetClientAliasFromPlatform(const std::string& strAppKey, const std::string& strAppSecret,
                               const std::string& strPlatformDomain, const std::string& strClientId,
                               std::string& strAlias);
int SetClientTagsFromPlatform(const std::string& strAppKey, const std::string& strAppSecret,
                              const std::string& strPlatformDomain, const std::string& strClientId,
                              const char* szTags);
int GetClientTagsFromPlatform(const std::string& strAppKey, const std::string& strAppSecret,
                              const std::string& strPlatformDomain, const std::string& strClientId,
                              std::string& strTags);
// "data" a string: its text. Otherwise 40002.
int ParseAliasFromPlatform(const Json::Value& jvData, std::string& strAlias);
// "data" an array (or null): the elements' texts joined by "," and appended to strTags.
// Strings give their text, booleans "true"/"false", null the empty text, numbers their
// decimal text; an element that is an array or an object gives 40002 and appends nothing.
int ParseTagsFromPlatform(const Json::Value& jvData, std::string& strTags);

// Private-message permission (second base URL). The grant writes strTicketOut only on
// success.
int GrantPermissionToSubscribePrivateMessage(const std::string& strAppKey, const std::string& strAppSecret,
                                             const std::string& strPushDomain, const std::string& strClientId,
                                             const std::string& strSessionId, const std::string& strUsername,
                                             std::string& strTicketOut);
int RevokePermissionToSubscribePrivateMessage(const std::string& strAppKey, const std::string& strAppSecret,
                                              const std::string& strPushDomain, const std::string& strClientId,
                                              const std::string& strSessionId, const std::string& strUsername);
