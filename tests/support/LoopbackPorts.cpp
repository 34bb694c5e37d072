#include "LoopbackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>

namespace quorvane_test {

namespace {

sockaddr_in Loopback(int nPort) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Binds nFd to 127.0.0.1:nPort (0: a port the kernel picks) and returns the port, or -1.
int BindLoopback(int nFd, int nPort) {
    sockaddr_in addr = Loopback(nPort);
    socklen_t nLen = sizeof(addr);
    if (::bind(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(nFd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
        return -1;
    }
    return ntohs(addr.sin_port);
}

// The first port of the kernel's ephemeral range, from which it takes the source ports of
// outgoing connections (32768 when it cannot be read).
int EphemeralRangeStart() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int nFirst = 0;
    return range >> nFirst && nFirst > 0 ? nFirst : 32768;
}

}  // namespace

// The servers' ports come from below the ephemeral range: a port the kernel handed out there
// may, once released, become the source port of any outgoing connection on the machine, and a
// broker restarted on it then finds it taken. Each process starts at a port of its own in
// that span, and skips the ports something holds.
std::vector<int> FreeLoopbackPorts(int nCount) {
    constexpr int kSpanStart = 20000;
    const int nSpanEnd = EphemeralRangeStart();
    static std::mutex mtxRng;
    std::lock_guard<std::mutex> lock(mtxRng);
    static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::vector<int> vecFds;
    std::vector<int> vecPorts;
    const auto fail = [&vecFds]() {
        for (int n : vecFds) ::close(n);
        throw std::runtime_error("no free loopback port");
    };
    const int nSpan = nSpanEnd - kSpanStart;
    int nNext = nSpan > 1000 ? kSpanStart + static_cast<int>(rng() % static_cast<unsigned>(nSpan)) : 0;
    for (int i = 0; i < nCount; ++i) {
        const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (nFd < 0) fail();
        int nPort = -1;
        if (nNext == 0) {
            nPort = BindLoopback(nFd, 0);  // no room below the ephemeral range on this machine
        } else {
            for (int nTries = 0; nTries < 1000 && nPort < 0; ++nTries) {
                nPort = BindLoopback(nFd, nNext);
                nNext = nNext + 1 < nSpanEnd ? nNext + 1 : kSpanStart;
            }
        }
        if (nPort < 0) {
            ::close(nFd);
            fail();
        }
        vecFds.push_back(nFd);
        vecPorts.push_back(nPort);
    }
    for (int n : vecFds) ::close(n);
    return vecPorts;
}

int UnusedLoopbackPort() { return FreeLoopbackPorts(1)[0]; }

int ListenOnLoopback(int nBacklog, int* pnPort) {
    const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (nFd < 0) return -1;
    const int nPort = BindLoopback(nFd, 0);
    if (nPort < 0 || ::listen(nFd, nBacklog) != 0) {
        ::close(nFd);
        return -1;
    }
    *pnPort = nPort;
    return nFd;
}

bool PortAccepts(int nPort) {
    const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (nFd < 0) return false;
    sockaddr_in addr = Loopback(nPort);
    const bool bOk = ::connect(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(nFd);
    return bOk;
}

}  // namespace quorvane_test
