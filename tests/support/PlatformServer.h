// A real HTTPS server standing in for the push platform: cpp-httplib over OpenSSL, listening on
// 127.0.0.1 on a free port with a certificate of the test PKI (TestPki.h). It records every
// request and answers what the test scripted for the request's path.
//
//   quorvane_test::UseTestCaBundle();              // before the library first reads it
//   quorvane_test::PlatformServer server;
//   server.ScriptRegistration("client-1", "mqtts://127.0.0.1:8883");
//   Quorvane_init_ex(server.BaseUrl().c_str(), server.BaseUrl().c_str());
//   Quorvane_register("K", "S");
//   server.RequestsTo("/v1/getClientId")[0].strBody  // "appKey=K&clientType=5&..."
//
// A path without a script is answered with 404 and a plain-text body. The destructor stops
// the listening thread and joins it.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "LoopbackPorts.h"  // UnusedLoopbackPort(), for a platform that does not answer

namespace quorvane_test {

// One request as the server received it.
struct RecordedRequest {
    std::string strMethod;
    std::string strPath;
    std::string strTarget;  // the request line's target exactly as sent ("//v1/x" stays so)
    // Every header line, repeats kept; names as sent.
    std::vector<std::pair<std::string, std::string>> vecHeaders;
    std::string strBody;  // the exact body bytes
    std::string strClientCertSubject;  // the client certificate's subject ("/CN=..."), or empty

    // Number of header lines with that name (compared without regard to case).
    size_t HeaderCount(const std::string& strName) const;
    // Value of the first header line with that name, or the empty text.
    std::string Header(const std::string& strName) const;
};

// What the server answers on one path.
struct ScriptedAnswer {
    int nStatus = 200;
    std::string strBody;
    std::string strContentType = "application/json";
};

// Which certificate the server presents.
enum class ServerCert {
    Valid,      // server.pem: 127.0.0.1 and localhost, signed by the test CA
    OtherHost,  // otherhost.pem: signed by the test CA, for another host name only
    Rogue,      // rogue.pem: 127.0.0.1, signed by an unrelated CA
    None,       // no TLS at all: plain HTTP
};

// Whether the server asks for a client certificate.
enum class ClientCert {
    None,      // asks for none
    Required,  // the TLS handshake fails without one from the test CA
};

class PlatformServer {
public:
    // nPort 0 takes a free port; another one (that of a server stopped before, for a
    // restart) is bound again, retried for a few seconds while it is still taken.
    explicit PlatformServer(ServerCert cert = ServerCert::Valid, ClientCert clientCert = ClientCert::None,
                            int nPort = 0);
    ~PlatformServer();
    PlatformServer(const PlatformServer&) = delete;
    PlatformServer& operator=(const PlatformServer&) = delete;

    int Port() const;
    // "https://127.0.0.1:<port>" ("http://" for ServerCert::None), without a trailing "/":
    // what Quorvane_init_ex takes.
    std::string BaseUrl() const;

    // Every later request to strPath gets this answer (until scripted again).
    void Script(const std::string& strPath, const ScriptedAnswer& answer);
    // Status 200, application/json, the given body.
    void ScriptJson(const std::string& strPath, const std::string& strJsonBody);
    // Status 307 with a Location header pointing at strLocation, and an empty body.
    void ScriptRedirect(const std::string& strPath, const std::string& strLocation);
    // "/v1/getClientId" answers status 200 with data.clientId and data.mqtts.
    void ScriptRegistration(const std::string& strClientId, const std::string& strMqttsUri);

    // Requests in arrival order.
    std::vector<RecordedRequest> Requests() const;
    std::vector<RecordedRequest> RequestsTo(const std::string& strPath) const;
    void ClearRequests();

private:
    struct Impl;
    std::unique_ptr<Impl> pImpl;
};

}  // namespace quorvane_test
