#include "PlatformServer.h"

#include <strings.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>
#include <json/json.h>

#include "TestPki.h"
#include "TestProcess.h"

namespace quorvane_test {

size_t RecordedRequest::HeaderCount(const std::string& strName) const {
    size_t nCount = 0;
    for (const auto& header : vecHeaders) {
        if (strcasecmp(header.first.c_str(), strName.c_str()) == 0) ++nCount;
    }
    return nCount;
}

std::string RecordedRequest::Header(const std::string& strName) const {
    for (const auto& header : vecHeaders) {
        if (strcasecmp(header.first.c_str(), strName.c_str()) == 0) return header.second;
    }
    return std::string();
}

// The state shared between the test's thread and the request handlers. bTls and nPort are written
// only during construction, so they are read without the mutex; the maps and vecRequests need it.
struct PlatformServer::Impl {
    std::unique_ptr<httplib::Server> pServer;
    bool bTls = true;
    std::thread listener;
    int nPort = 0;

    mutable std::mutex mutex;
    std::map<std::string, ScriptedAnswer> mapScripts;
    std::map<std::string, std::string> mapLocations;  // redirects: path to Location
    std::vector<RecordedRequest> vecRequests;

    void Handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest recorded;
        recorded.strMethod = req.method;
        recorded.strPath = req.path;
        recorded.strTarget = req.target;
        for (const auto& header : req.headers) recorded.vecHeaders.emplace_back(header);
        recorded.strBody = req.body;
        if (req.ssl != nullptr) {
            // The get1 call returns a counted reference, which has to be freed here. Without a
            // client certificate it returns null and the subject stays empty.
            if (X509* pPeer = SSL_get1_peer_certificate(req.ssl)) {
                char szSubject[256] = {0};
                X509_NAME_oneline(X509_get_subject_name(pPeer), szSubject, sizeof(szSubject));
                recorded.strClientCertSubject = szSubject;
                X509_free(pPeer);
            }
        }

        ScriptedAnswer answer;
        std::string strLocation;
        bool bScripted = false;
        {
            // Recording and lookup share one lock, so a request is in the record before its answer
            // goes out: a client that has its answer can rely on finding the request. The answer
            // is copied, which lets the response be built outside the lock.
            std::lock_guard<std::mutex> lock(mutex);
            vecRequests.push_back(std::move(recorded));
            auto it = mapScripts.find(req.path);
            if (it != mapScripts.end()) {
                answer = it->second;
                bScripted = true;
            }
            auto itLocation = mapLocations.find(req.path);
            if (itLocation != mapLocations.end()) strLocation = itLocation->second;
        }
        if (!bScripted) {
            answer.nStatus = 404;
            answer.strBody = "no answer scripted for " + req.path;
            answer.strContentType = "text/plain";
        }
        res.status = answer.nStatus;
        if (!strLocation.empty()) res.set_header("Location", strLocation);
        res.set_content(answer.strBody, answer.strContentType.c_str());
    }
};

// Both failures throw before the listening thread starts. This matters because the destructor does
// not run for a half-built object, and destroying a thread that is still joinable would terminate
// the program.
PlatformServer::PlatformServer(ServerCert cert, ClientCert clientCert, int nPort) : pImpl(new Impl) {
    const TestPki& pki = TestPki::Instance();
    const std::string* pCert = &pki.strServerCert;
    const std::string* pKey = &pki.strServerKey;
    if (cert == ServerCert::OtherHost) {
        pCert = &pki.strOtherHostCert;
        pKey = &pki.strOtherHostKey;
    } else if (cert == ServerCert::Rogue) {
        pCert = &pki.strRogueCert;
        pKey = &pki.strRogueKey;
    }

    if (cert == ServerCert::None) {
        pImpl->bTls = false;
        pImpl->pServer.reset(new httplib::Server());
    } else {
        // With a client CA, httplib verifies the peer and refuses a handshake without a
        // certificate.
        pImpl->pServer.reset(new httplib::SSLServer(
            pCert->c_str(), pKey->c_str(), clientCert == ClientCert::Required ? pki.strCaCert.c_str() : nullptr));
    }
    if (!pImpl->pServer->is_valid()) throw std::runtime_error("PlatformServer: TLS setup failed");
    // Short time-outs keep the destructor's join bounded even with a client that stalls.
    pImpl->pServer->set_keep_alive_timeout(1);
    pImpl->pServer->set_read_timeout(5, 0);
    pImpl->pServer->set_write_timeout(5, 0);
    // The handlers and the thread capture raw pointers into Impl, which stay valid because the
    // destructor joins the thread before pImpl is released.
    Impl* pState = pImpl.get();
    // Routed handlers, not a pre-routing one: only they see the body.
    const auto handler = [pState](const httplib::Request& req, httplib::Response& res) { pState->Handle(req, res); };
    pImpl->pServer->Get(".*", handler);
    pImpl->pServer->Post(".*", handler);
    pImpl->pServer->Put(".*", handler);
    pImpl->pServer->Patch(".*", handler);
    pImpl->pServer->Delete(".*", handler);

    if (nPort == 0) {
        pImpl->nPort = pImpl->pServer->bind_to_any_port("127.0.0.1");
    } else {
        // With a wait of 50 ms between attempts this makes at most about 100 of them in 5 seconds.
        // If none succeeds, nPort stays 0 and the check below throws.
        httplib::Server* pBinding = pImpl->pServer.get();
        if (WaitUntil([pBinding, nPort] { return pBinding->bind_to_port("127.0.0.1", nPort); }, std::chrono::seconds(5),
                      std::chrono::milliseconds(50))) {
            pImpl->nPort = nPort;
        }
    }
    if (pImpl->nPort <= 0) throw std::runtime_error("PlatformServer: cannot bind 127.0.0.1");
    httplib::Server* pServer = pImpl->pServer.get();
    pImpl->listener = std::thread([pServer] { pServer->listen_after_bind(); });

    // The socket already accepts connections; wait (bounded) until the loop runs as well.
    WaitUntil([pServer] { return pServer->is_running(); }, std::chrono::seconds(5), std::chrono::milliseconds(10));
}

PlatformServer::~PlatformServer() {
    // The stop has to come first: the listening thread returns only when its loop ends, so joining
    // it before that would block.
    pImpl->pServer->stop();
    if (pImpl->listener.joinable()) pImpl->listener.join();
}

int PlatformServer::Port() const { return pImpl->nPort; }

std::string PlatformServer::BaseUrl() const {
    return (pImpl->bTls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(pImpl->nPort);
}

void PlatformServer::Script(const std::string& strPath, const ScriptedAnswer& answer) {
    std::lock_guard<std::mutex> lock(pImpl->mutex);
    pImpl->mapScripts[strPath] = answer;
    // Drops the target of an earlier ScriptRedirect; otherwise the new answer would still carry
    // its Location header.
    pImpl->mapLocations.erase(strPath);
}

void PlatformServer::ScriptJson(const std::string& strPath, const std::string& strJsonBody) {
    ScriptedAnswer answer;
    answer.strBody = strJsonBody;
    Script(strPath, answer);
}

void PlatformServer::ScriptRedirect(const std::string& strPath, const std::string& strLocation) {
    std::lock_guard<std::mutex> lock(pImpl->mutex);
    // 307 obliges a client that follows the redirect to repeat the same method and body, so a
    // redirected POST remains a POST.
    pImpl->mapScripts[strPath] = ScriptedAnswer{307, "", "text/plain"};
    pImpl->mapLocations[strPath] = strLocation;
}

void PlatformServer::ScriptRegistration(const std::string& strClientId, const std::string& strMqttsUri) {
    Json::Value jvAnswer(Json::objectValue);
    jvAnswer["status"] = 200;
    jvAnswer["message"] = "ok";
    jvAnswer["data"]["clientId"] = strClientId;
    jvAnswer["data"]["mqtts"] = strMqttsUri;
    Json::StreamWriterBuilder builder;
    // An empty indentation makes the writer put the whole document on one line.
    builder["indentation"] = "";
    ScriptJson("/v1/getClientId", Json::writeString(builder, jvAnswer));
}

// Returns a snapshot: requests that arrive later, or a ClearRequests, do not change it.
std::vector<RecordedRequest> PlatformServer::Requests() const {
    std::lock_guard<std::mutex> lock(pImpl->mutex);
    return pImpl->vecRequests;
}

std::vector<RecordedRequest> PlatformServer::RequestsTo(const std::string& strPath) const {
    std::vector<RecordedRequest> vecMatching;
    std::lock_guard<std::mutex> lock(pImpl->mutex);
    for (const auto& request : pImpl->vecRequests) {
        if (request.strPath == strPath) vecMatching.push_back(request);
    }
    return vecMatching;
}

void PlatformServer::ClearRequests() {
    std::lock_guard<std::mutex> lock(pImpl->mutex);
    pImpl->vecRequests.clear();
}

}  // namespace quorvane_test
