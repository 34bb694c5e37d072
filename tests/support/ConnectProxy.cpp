/*
 * Accepts HTTP CONNECT requests and copies bytes between the client and a loopback server. The
 * accept thread starts one thread for each connection, which reads the head, records the request,
 * checks the target, connects and relays until either side ends. The threads share bStop, which
 * they look at between short polls, and mtx, which guards the recorded requests and the list of
 * threads. Shutdown depends on an order: the accept thread ends first, then the connections'
 * threads.
 */
#include "ConnectProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "LoopbackPorts.h"

namespace quorvane_test {

namespace {

// Also the longest a poll can keep a thread from noticing bStop.
constexpr int kPollMs = 100;
constexpr size_t kMaxHeaderBytes = 8192;
constexpr auto kHeaderTimeout = std::chrono::seconds(5);

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into a
// false result, where SIGPIPE would by default end the test process.
bool SendAll(int nSocket, const char* pData, size_t nSize) {
    size_t nDone = 0;
    while (nDone < nSize) {
        const ssize_t n = ::send(nSocket, pData + nDone, nSize - nDone, MSG_NOSIGNAL);
        if (n <= 0) return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

bool SendText(int nSocket, const std::string& strText) { return SendAll(nSocket, strText.data(), strText.size()); }

// The request head up to its blank line (and whatever followed it in the same reads);
// empty when the client closes, sends too much or takes too long.
std::string ReadHead(int nClient, const std::atomic<bool>& bStop, std::string* pstrRest) {
    std::string strData;
    const auto deadline = std::chrono::steady_clock::now() + kHeaderTimeout;
    // The size is checked before each read, so the data can pass the limit by part of one buffer:
    // 8191 + 1024 = 9215 bytes at the most.
    while (!bStop && std::chrono::steady_clock::now() < deadline && strData.size() < kMaxHeaderBytes) {
        pollfd pfd{nClient, POLLIN, 0};
        if (::poll(&pfd, 1, kPollMs) <= 0) continue;
        char buf[1024];
        const ssize_t n = ::recv(nClient, buf, sizeof(buf), 0);
        if (n <= 0) return std::string();
        strData.append(buf, static_cast<size_t>(n));
        // Searches all the data so far, since the blank line may be split between two reads.
        const size_t nEnd = strData.find("\r\n\r\n");
        if (nEnd != std::string::npos) {
            *pstrRest = strData.substr(nEnd + 4);
            // Keeps the CRLF of the last header line, so that HeaderValue finds an end for every
            // line.
            return strData.substr(0, nEnd + 2);
        }
    }
    return std::string();
}

// The value of a header line of the head (name compared without regard to case).
std::string HeaderValue(const std::string& strHead, const std::string& strName) {
    // Starting at the first CRLF skips the request line, which is not a header.
    size_t nPos = strHead.find("\r\n");
    while (nPos != std::string::npos && nPos + 2 < strHead.size()) {
        const size_t nStart = nPos + 2;
        const size_t nEnd = strHead.find("\r\n", nStart);
        const std::string strLine = strHead.substr(nStart, nEnd - nStart);
        const size_t nColon = strLine.find(':');
        // The colon must come right after a name of the same length, so a longer header name that
        // merely begins with strName does not match.
        if (nColon == strName.size() && strncasecmp(strLine.c_str(), strName.c_str(), strName.size()) == 0) {
            size_t nValue = nColon + 1;
            while (nValue < strLine.size() && strLine[nValue] == ' ') ++nValue;
            return strLine.substr(nValue);
        }
        nPos = nEnd;
    }
    return std::string();
}

// The caller owns the returned socket and must close it; -1 means that no connection was made.
int ConnectLoopback(int nPort) {
    const int nSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    if (nSocket < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    if (::connect(nSocket, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(nSocket);
        return -1;
    }
    return nSocket;
}

// Copies bytes both ways until one side closes or the proxy stops.
void Relay(int nClient, int nServer, const std::atomic<bool>& bStop) {
    while (!bStop) {
        pollfd pfds[2] = {{nClient, POLLIN, 0}, {nServer, POLLIN, 0}};
        const int nReady = ::poll(pfds, 2, kPollMs);
        if (nReady < 0) return;
        for (int i = 0; i < 2; ++i) {
            // A hang-up or an error also leads to recv, whose result of 0 or less then ends the
            // relay. After a poll time-out both revents are 0 and the loop only looks at bStop
            // again.
            if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            char buf[16384];
            const ssize_t n = ::recv(pfds[i].fd, buf, sizeof(buf), 0);
            if (n <= 0 || !SendAll(i == 0 ? nServer : nClient, buf, static_cast<size_t>(n))) return;
        }
    }
}

}  // namespace

ConnectProxy::ConnectProxy() {
    nListen = ListenOnLoopback(16, &nPort);
    if (nListen < 0) throw std::runtime_error("connect proxy: cannot listen");
    // Started last, because the thread uses nListen at once.
    thrAccept = std::thread([this] { Accept(); });
}

ConnectProxy::~ConnectProxy() {
    bStop = true;
    // Once the accept thread has ended, vecThreads can no longer grow, so the swap below catches
    // every connection's thread.
    thrAccept.join();
    std::vector<std::thread> vecJoin;
    {
        std::lock_guard<std::mutex> lock(mtx);
        // The threads are joined outside the lock: Serve takes mtx to record its request, and
        // joining it with mtx held could deadlock.
        vecJoin.swap(vecThreads);
    }
    for (auto& thread : vecJoin) thread.join();
    ::close(nListen);
}

std::vector<ProxyRequest> ConnectProxy::Requests() const {
    std::lock_guard<std::mutex> lock(mtx);
    return vecRequests;
}

void ConnectProxy::Accept() {
    while (!bStop) {
        pollfd pfd{nListen, POLLIN, 0};
        if (::poll(&pfd, 1, kPollMs) <= 0) continue;
        const int nClient = ::accept(nListen, nullptr, nullptr);
        if (nClient < 0) continue;
        std::lock_guard<std::mutex> lock(mtx);
        // The new thread owns nClient and closes it whichever way Serve returns.
        vecThreads.emplace_back([this, nClient] {
            Serve(nClient);
            ::close(nClient);
        });
    }
}

void ConnectProxy::Serve(int nClient) {
    std::string strRest;
    const std::string strHead = ReadHead(nClient, bStop, &strRest);
    if (strHead.empty()) return;
    // "CONNECT host:port HTTP/1.1"
    const std::string strLine = strHead.substr(0, strHead.find("\r\n"));
    const size_t nSpace = strLine.find(' ');
    const size_t nSpace2 = strLine.find(' ', nSpace + 1);
    if (strLine.compare(0, 8, "CONNECT ") != 0 || nSpace2 == std::string::npos) {
        SendText(nClient, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    ProxyRequest request;
    request.strTarget = strLine.substr(nSpace + 1, nSpace2 - nSpace - 1);
    request.strAuthorization = HeaderValue(strHead, "Proxy-Authorization");
    {
        // Recorded before the target is checked, so requests answered 403 or 502 appear in
        // Requests() too; those answered 405 do not.
        std::lock_guard<std::mutex> lock(mtx);
        vecRequests.push_back(request);
    }
    const std::string strLoopback = "127.0.0.1:";
    if (request.strTarget.compare(0, strLoopback.size(), strLoopback) != 0) {
        SendText(nClient, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    const int nServer = ConnectLoopback(std::atoi(request.strTarget.c_str() + strLoopback.size()));
    if (nServer < 0) {
        SendText(nClient, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        return;
    }
    // Counted before the answer goes out, so a client that has seen the 200 is already included in
    // TunnelsOpened().
    ++nTunnels;
    // Bytes that arrived together with the head have left the socket already, so they must reach
    // the server before Relay copies what follows.
    if (SendText(nClient, "HTTP/1.1 200 Connection established\r\n\r\n") &&
        (strRest.empty() || SendText(nServer, strRest))) {
        Relay(nClient, nServer, bStop);
    }
    ::close(nServer);
}

}  // namespace quorvane_test
