// A TLS server for the tests that speaks only old protocol versions, in-process on a free
// loopback port, to check that a client refuses them. It accepts connections one after
// another on a thread of its own and records, for each, whether the handshake completed,
// with which version, OpenSSL's reason when it did not, and every byte of application data
// the client sent within a short time after the handshake.
//
//   quorvane_test::LegacyTlsServer server(TLS1_VERSION, TLS1_VERSION);  // TLS 1.0 only
//   ... connect a client to server.Port() ...
//   server.WaitForSessions(1); server.Sessions()[0].bHandshake  // false: refused
//
// The limits of the system's OpenSSL configuration (its minimum protocol, and security levels
// that reject TLS 1.0 and 1.1) do not apply to it: it sets security level 0 and the version
// range itself. A client
// in the same process that is to be tempted needs OPENSSL_CONF pointing at a configuration
// that permits TLS 1.0 (UsePermissiveOpensslConf), set before OpenSSL initialises.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane_test {

struct LegacyTlsSession {
    bool bHandshake = false;
    std::string strVersion;  // SSL_get_version once the handshake completed, e.g. "TLSv1"
    std::string strError;    // OpenSSL's reason when it did not
    std::string strReceived; // application data the client sent
};

class LegacyTlsServer {
public:
    // Speaks TLS nMinVersion up to nMaxVersion (OpenSSL version constants such as
    // TLS1_VERSION or TLS1_3_VERSION), with TestPki's server certificate (127.0.0.1). Throws
    // std::runtime_error when it cannot listen.
    LegacyTlsServer(int nMinVersion, int nMaxVersion);
    ~LegacyTlsServer();  // closes the socket and joins its thread
    LegacyTlsServer(const LegacyTlsServer&) = delete;
    LegacyTlsServer& operator=(const LegacyTlsServer&) = delete;

    int Port() const { return nPort; }
    // True once nCount connections have ended; false after the time-out.
    bool WaitForSessions(size_t nCount, int nTimeoutMs = 30000) const;
    std::vector<LegacyTlsSession> Sessions() const;

private:
    void Run();
    LegacyTlsSession Serve(int nSocket);

    void* pCtx = nullptr;  // SSL_CTX
    int nListen = -1;
    int nPort = 0;
    std::atomic<bool> bStop{false};
    mutable std::mutex mtx;
    std::vector<LegacyTlsSession> vecSessions;
    std::thread thread;
};

// Writes an OpenSSL configuration that lets TLS 1.0 through (MinProtocol TLSv1, security
// level 0) into szPath and points OPENSSL_CONF at it; call before OpenSSL initialises.
void UsePermissiveOpensslConf(const std::string& strPath);

}  // namespace quorvane_test
