// The emulated platform: the configured apps, the clients registered with them, their alias
// and tags, and the tickets granted. Everything is kept in memory and lost when the program
// ends. Safe to call from several request threads at once.
#pragma once

#include <json/json.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qvplatform {

// One answer: the HTTP status and the JSON body. The body's "status" equals the HTTP status,
// so a client that reads only the body (as the library does) and one that reads only the
// status line reach the same verdict.
struct Answer {
    int nHttpStatus = 200;
    Json::Value jvBody;

    static Answer Ok();
    static Answer Error(int nStatus, const std::string& strMessage);
};

class CPlatformState {
public:
    // mapApps: app key -> app secret. strBrokerUri: the "mqtts" answer of a registration.
    CPlatformState(std::map<std::string, std::string> mapApps, std::string strBrokerUri);

    // True for the paths of the platform's client and push APIs.
    static bool IsPlatformPath(const std::string& strPath);
    // The paths, for the help text and the router.
    static std::vector<std::string> PlatformPaths();

    // Serves one POST to a platform path: strAuthorization is the Authorization header
    // (may be empty), strBody the form body as received.
    Answer Handle(const std::string& strPath, const std::string& strAuthorization,
                  const std::string& strBody);

    // Resolves an operator push to its topic: the app's public topic "/<key>/5", or the
    // private topic "/<key>/ticket/<ticket>" of a ticket currently granted. On failure the
    // answer says why and strTopic is left empty.
    Answer ResolvePushTopic(const std::string& strAppKey, bool bPublic, const std::string& strTicket,
                            std::string& strTopic);

    // The identifier a registration with this app key and device signature gets.
    static std::string ClientIdFor(const std::string& strAppKey, const std::string& strMac);

private:
    struct Client {
        std::string strMac;
        std::string strAlias;
        std::vector<std::string> vecTags;
    };
    struct Grant {
        std::string strClientId;
        std::string strSessionId;
        std::string strUsername;
    };
    struct App {
        std::string strSecret;
        std::map<std::string, Client> mapClients;  // by client identifier
        std::map<std::string, Grant> mapGrants;    // by ticket
    };
    struct Request;  // one decoded, authorised request

    Answer Register(Request& req);
    Answer SetAlias(Request& req);
    Answer GetAlias(Request& req);
    Answer SetTags(Request& req);
    Answer GetTags(Request& req);
    Answer GrantPrivate(Request& req);
    Answer RevokePrivate(Request& req);

    struct Endpoint {
        const char* szPath;
        std::vector<const char*> vecFields;  // required form fields
        bool bNeedsClient;                   // "clientId" must name a registered client
        Answer (CPlatformState::*fnHandler)(Request&);
    };
    static const std::vector<Endpoint>& Endpoints();

    std::mutex mutex;
    std::map<std::string, App> mapApps;
    std::string strBrokerUri;
};

}  // namespace qvplatform
