/*
 * Tunes an HTTP server and its process for many clients. The backlog can change only once the
 * server's socket is bound, the worker count must be set before listening starts, and the
 * open-file limit applies to the whole process.
 */
#include "ServerTuning.h"

#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace qvplatform {

namespace {

// The listening socket is a protected member of the HTTP library's server; a member
// pointer taken inside a derived class reaches it on any server object.
struct ListeningSocketOf : httplib::Server {
    static socket_t Get(const httplib::Server& server) { return (server.*(&ListeningSocketOf::svr_sock_)).load(); }
};

}  // namespace

int SystemListenBacklog() {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    long nMax = 0;
    // Capped at 65535: 4096 passes unchanged, 1000000 becomes 65535.
    if (in >> nMax && nMax > 0) return nMax > 65535 ? 65535 : static_cast<int>(nMax);
    return SOMAXCONN;
}

bool WidenListenBacklog(httplib::Server& server, int nBacklog) {
    const socket_t nSocket = ListeningSocketOf::Get(server);
    if (nSocket == INVALID_SOCKET) return false;
    return ::listen(nSocket, nBacklog) == 0;
}

long RaiseOpenFileLimit(std::string& strWhy) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        strWhy = std::strerror(errno);
        return -1;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        const rlim_t nOld = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            strWhy = std::strerror(errno);
            // A refused raise leaves the old soft limit in force, so that is the value reported.
            limit.rlim_cur = nOld;
        }
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

void SetWorkerCount(httplib::Server& server, int nWorkers) {
    const size_t nThreads = nWorkers < 1 ? 1 : static_cast<size_t>(nWorkers);
    // Captured by value: the server calls this factory when it starts listening, after this
    // function has returned.
    server.new_task_queue = [nThreads] { return new httplib::ThreadPool(nThreads); };
}

}  // namespace qvplatform
