// A small HTTP CONNECT proxy for the tests, on a free loopback port. It opens tunnels to
// 127.0.0.1 only (any other target is answered 403), counts the tunnels it opened and
// records each CONNECT request with its Proxy-Authorization value.
//
//   quorvane_test::ConnectProxy proxy;
//   setenv("https_proxy", proxy.Url().c_str(), 1);   // "http://127.0.0.1:<port>"
//   ... connect ...
//   proxy.TunnelsOpened()                             // 1
//
// Every socket wait is bounded (100 ms polls); the destructor closes every socket and joins
// every thread.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane_test {

struct ProxyRequest {
    std::string strTarget;         // "host:port" of the CONNECT line
    std::string strAuthorization;  // the Proxy-Authorization value, or empty
};

class ConnectProxy {
public:
    // Throws std::runtime_error when it cannot listen.
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    int Port() const { return nPort; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(nPort); }

    int TunnelsOpened() const { return nTunnels.load(); }
    std::vector<ProxyRequest> Requests() const;

private:
    void Accept();
    void Serve(int nClient);

    int nListen = -1;
    int nPort = 0;
    std::atomic<bool> bStop{false};
    std::atomic<int> nTunnels{0};
    mutable std::mutex mtx;
    std::vector<ProxyRequest> vecRequests;
    std::vector<std::thread> vecThreads;  // the connections' threads, under mtx
    std::thread thrAccept;
};

}  // namespace quorvane_test
