#include "LoopbackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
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

}  // namespace

std::vector<int> FreeLoopbackPorts(int nCount) {
    std::vector<int> vecFds;
    std::vector<int> vecPorts;
    for (int i = 0; i < nCount; ++i) {
        const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr = Loopback(0);
        socklen_t nLen = sizeof(addr);
        if (nFd < 0 || ::bind(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::getsockname(nFd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
            if (nFd >= 0) ::close(nFd);
            for (int n : vecFds) ::close(n);
            throw std::runtime_error("no free loopback port");
        }
        vecFds.push_back(nFd);
        vecPorts.push_back(ntohs(addr.sin_port));
    }
    for (int n : vecFds) ::close(n);
    return vecPorts;
}

int UnusedLoopbackPort() { return FreeLoopbackPorts(1)[0]; }

bool PortAccepts(int nPort) {
    const int nFd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (nFd < 0) return false;
    sockaddr_in addr = Loopback(nPort);
    const bool bOk = ::connect(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(nFd);
    return bOk;
}

}  // namespace quorvane_test
