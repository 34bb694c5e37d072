/*
 * Runs a TLS server with a chosen version range and records how each connection went. The
 * constructor prepares the context and the listening socket, then starts a thread that serves one
 * client at a time and stores a session when that client is done. Tests wait for a number of
 * sessions and then read a copy of the list, which mtx guards.
 */
#include "LegacyTlsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "LoopbackPorts.h"
#include "TestPki.h"

namespace quorvane_test {

namespace {

// Empties the calling thread's OpenSSL error queue, oldest error first, and joins the entries with
// "; ".
std::string OpensslErrors() {
    std::string strText;
    unsigned long nError = 0;
    while ((nError = ERR_get_error()) != 0) {
        char szBuffer[256];
        ERR_error_string_n(nError, szBuffer, sizeof(szBuffer));
        if (!strText.empty()) strText += "; ";
        strText += szBuffer;
    }
    return strText;
}

}  // namespace

LegacyTlsServer::LegacyTlsServer(int nMinVersion, int nMaxVersion) {
    const TestPki& pki = TestPki::Instance();
    SSL_CTX* pContext = SSL_CTX_new(TLS_server_method());
    if (pContext == nullptr) throw std::runtime_error("legacy TLS server: SSL_CTX_new");
    SSL_CTX_set_security_level(pContext, 0);
    // Set on the context itself, so these limits replace those it took from the system's
    // configuration. A constructor that throws gets no destructor call, so each failure path must
    // free the context.
    if (SSL_CTX_set_min_proto_version(pContext, nMinVersion) != 1 ||
        SSL_CTX_set_max_proto_version(pContext, nMaxVersion) != 1 ||
        SSL_CTX_set_cipher_list(pContext, "DEFAULT@SECLEVEL=0") != 1 ||
        SSL_CTX_use_certificate_chain_file(pContext, pki.strServerCert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(pContext, pki.strServerKey.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(pContext);
        throw std::runtime_error("legacy TLS server: " + OpensslErrors());
    }
    pCtx = pContext;

    nListen = ListenOnLoopback(8, &nPort);
    if (nListen < 0) {
        SSL_CTX_free(pContext);
        throw std::runtime_error("legacy TLS server: cannot listen");
    }
    thread = std::thread([this] { Run(); });
}

LegacyTlsServer::~LegacyTlsServer() {
    bStop = true;
    // Serve creates its sessions from pCtx, so the thread must end before the context is freed.
    // The join waits for a connection still being served.
    thread.join();
    ::close(nListen);
    SSL_CTX_free(static_cast<SSL_CTX*>(pCtx));
}

void LegacyTlsServer::Run() {
    while (!bStop) {
        pollfd fd = {nListen, POLLIN, 0};
        if (::poll(&fd, 1, 50) <= 0) continue;
        const int nSocket = ::accept(nListen, nullptr, nullptr);
        if (nSocket < 0) continue;
        LegacyTlsSession session = Serve(nSocket);
        ::close(nSocket);
        // Stored only after the socket is closed, so a session that is counted has ended. The lock
        // is not held during Serve, so tests can read the list meanwhile.
        std::lock_guard<std::mutex> lock(mtx);
        vecSessions.push_back(std::move(session));
    }
}

LegacyTlsSession LegacyTlsServer::Serve(int nSocket) {
    LegacyTlsSession session;
    // The limit applies to each blocked read, not to the connection as a whole.
    timeval timeout{};
    timeout.tv_sec = 3;  // bounds the handshake and the wait for data alike
    ::setsockopt(nSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    SSL* pSsl = SSL_new(static_cast<SSL_CTX*>(pCtx));
    // SSL_free does not close a descriptor set this way; Run does.
    SSL_set_fd(pSsl, nSocket);
    // Errors left from earlier calls would otherwise show up as this handshake's reason.
    ERR_clear_error();
    if (SSL_accept(pSsl) == 1) {
        session.bHandshake = true;
        session.strVersion = SSL_get_version(pSsl);
        // Whatever the client sends before it waits for an answer (a CONNECT, a request).
        char buffer[4096];
        int n = 0;
        // Ends when the client closes, at a time-out or error, or once more than 65536 bytes have
        // come in.
        while ((n = SSL_read(pSsl, buffer, sizeof(buffer))) > 0) {
            session.strReceived.append(buffer, static_cast<size_t>(n));
            if (session.strReceived.size() > 65536) break;
        }
    } else {
        // A handshake that merely timed out may leave no OpenSSL error, so strError can be empty
        // while bHandshake is false.
        session.strError = OpensslErrors();
    }
    SSL_free(pSsl);
    return session;
}

bool LegacyTlsServer::WaitForSessions(size_t nCount, int nTimeoutMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mtx);
            // Checked before the deadline, so a time-out of 0 still looks once. The lock is
            // released before the sleep, which lets Run add sessions.
            if (vecSessions.size() >= nCount) return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<LegacyTlsSession> LegacyTlsServer::Sessions() const {
    std::lock_guard<std::mutex> lock(mtx);
    return vecSessions;
}

void UsePermissiveOpensslConf(const std::string& strPath) {
    std::ofstream out(strPath);
    // Each name leads to the next section: openssl_conf to ssl_conf, and that to system_default,
    // whose settings apply to new contexts.
    out << "openssl_conf = openssl_init\n"
           "[openssl_init]\n"
           "ssl_conf = ssl_sect\n"
           "[ssl_sect]\n"
           "system_default = system_default_sect\n"
           "[system_default_sect]\n"
           "MinProtocol = TLSv1\n"
           "CipherString = DEFAULT@SECLEVEL=0\n";
    // Closing writes out the buffered text before the variable points OpenSSL at the file.
    out.close();
    setenv("OPENSSL_CONF", strPath.c_str(), 1);
}

}  // namespace quorvane_test
