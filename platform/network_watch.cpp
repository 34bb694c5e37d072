// Linux: the kernel's routing messages (links, addresses, default routes) on a netlink
// socket, and a timer on the boot clock: that clock runs on through a suspend, so after a
// resume the timer is overdue and wakes the thread at once to read the suspended time.
#include "network_watch.h"

#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "network_watch_resume.h"

namespace {

// The flags whose change makes a link reachable or not.
constexpr unsigned kReachFlags = IFF_UP | IFF_RUNNING | IFF_LOWER_UP;

struct CWatcher {
    NetworkEventFn fn = nullptr;
    void* pContext = nullptr;
    int nNetlink = -1;
    int nTimer = -1;
    int nWake = -1;
    uint32_t nPortId = 0;              // ours: the answers to our own link dump carry it
    std::map<int, unsigned> mapFlags;  // ifindex -> ifi_flags, loopback ones included
    CResumeCheck resume;  // its first reading made by Start, so that a jump after it counts
    std::thread thread;

    ~CWatcher() {
        for (int nFd : {nNetlink, nTimer, nWake})
            if (nFd >= 0) ::close(nFd);
    }
};

std::mutex g_mtx;                      // Start and Stop
// Under g_mtx. A plain pointer, never destroyed at exit: a process that ends with the
// watcher running must not destroy a thread object that still runs.
CWatcher* g_pWatcher = nullptr;

// Whether one message is an event to report; keeps the links' flags on the way.
bool Reportable(CWatcher& w, const nlmsghdr& h, NetworkEvent* peEvent) {
    switch (h.nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK: {
            if (h.nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
            const auto* pInfo = static_cast<const ifinfomsg*>(NLMSG_DATA(&h));
            // A link not seen before had none of the flags: one that appears down changes nothing.
            unsigned& nFlags = w.mapFlags[pInfo->ifi_index];
            const bool bChanged = h.nlmsg_type == RTM_DELLINK || ((nFlags ^ pInfo->ifi_flags) & kReachFlags) != 0;
            nFlags = pInfo->ifi_flags;
            if (h.nlmsg_type == RTM_DELLINK) w.mapFlags.erase(pInfo->ifi_index);
            *peEvent = NetworkEvent::LinkChanged;
            // The answers to the dump at start fill the map and report nothing.
            return bChanged && h.nlmsg_pid != w.nPortId && (pInfo->ifi_flags & IFF_LOOPBACK) == 0;
        }
        case RTM_NEWADDR:
        case RTM_DELADDR: {
            if (h.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
            *peEvent = NetworkEvent::AddressChanged;
            const auto it = w.mapFlags.find(static_cast<const ifaddrmsg*>(NLMSG_DATA(&h))->ifa_index);
            return it == w.mapFlags.end() || (it->second & IFF_LOOPBACK) == 0;
        }
        case RTM_NEWROUTE:
        case RTM_DELROUTE: {
            if (h.nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
            const auto* pRoute = static_cast<const rtmsg*>(NLMSG_DATA(&h));
            *peEvent = NetworkEvent::RouteChanged;
            return pRoute->rtm_dst_len == 0 && pRoute->rtm_table == RT_TABLE_MAIN;
        }
        default:
            return false;
    }
}

// Reads every message waiting, never blocking, and reports each event among them.
void ReadNetlink(CWatcher& w) {
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        // Only the kernel and privileged processes may send to this socket.
        const ssize_t nRead = ::recv(w.nNetlink, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (nRead < 0) {
            if (errno == EINTR) continue;
            // Messages were dropped: what they said is lost, but something changed.
            if (errno == ENOBUFS) {
                w.fn(NetworkEvent::AddressChanged, w.pContext);
                continue;
            }
            return;  // EAGAIN: all read
        }
        int nLeft = static_cast<int>(nRead);
        for (auto* pH = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(pH, nLeft); pH = NLMSG_NEXT(pH, nLeft)) {
            NetworkEvent eEvent;
            if (Reportable(w, *pH, &eEvent)) w.fn(eEvent, w.pContext);
        }
    }
}

void Run(CWatcher& w) {
    pollfd fds[] = {{w.nWake, POLLIN, 0}, {w.nNetlink, POLLIN, 0}, {w.nTimer, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents != 0) return;
        if (fds[2].revents != 0) {
            uint64_t nExpired = 0;
            (void)!::read(w.nTimer, &nExpired, sizeof(nExpired));
        }
        if (fds[1].revents != 0) ReadNetlink(w);
        if (w.resume.Resumed()) w.fn(NetworkEvent::Resumed, w.pContext);
    }
}

// Opens the socket, asks for the links' present flags, and sets the timer and the wake-up.
bool Open(CWatcher& w) {
    w.nNetlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    socklen_t nLocalLen = sizeof(local);
    if (w.nNetlink < 0 || ::bind(w.nNetlink, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        ::getsockname(w.nNetlink, reinterpret_cast<sockaddr*>(&local), &nLocalLen) != 0)
        return false;
    w.nPortId = local.nl_pid;
    struct {
        nlmsghdr h;
        ifinfomsg info;
    } dump{};
    dump.h.nlmsg_len = sizeof(dump);
    dump.h.nlmsg_type = RTM_GETLINK;
    dump.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    dump.h.nlmsg_seq = 1;
    if (::send(w.nNetlink, &dump, sizeof(dump), 0) != static_cast<ssize_t>(sizeof(dump))) return false;
    w.nWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    w.nTimer = ::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    const timespec every{kResumeCheckPeriodMs / 1000, (kResumeCheckPeriodMs % 1000) * 1000000};
    const itimerspec period{every, every};
    return w.nWake >= 0 && w.nTimer >= 0 && ::timerfd_settime(w.nTimer, 0, &period, nullptr) == 0;
}

}  // namespace

int64_t SystemSuspendedMillis() {
    // The monotonic clock first: the boot clock, read later, is then never behind it.
    timespec monotonic{}, boot{};
    ::clock_gettime(CLOCK_MONOTONIC, &monotonic);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    return ((boot.tv_sec - monotonic.tv_sec) * 1000000000LL + (boot.tv_nsec - monotonic.tv_nsec)) / 1000000;
}

bool NetworkWatchStart(NetworkEventFn fn, void* pContext) {
    std::lock_guard<std::mutex> lock(g_mtx);
    if (g_pWatcher != nullptr) return true;
    auto pWatcher = std::make_unique<CWatcher>();
    pWatcher->fn = fn;
    pWatcher->pContext = pContext;
    if (fn == nullptr || !Open(*pWatcher)) return false;
    pWatcher->thread = std::thread(Run, std::ref(*pWatcher));
    g_pWatcher = pWatcher.release();
    return true;
}

void NetworkWatchStop() {
    std::lock_guard<std::mutex> lock(g_mtx);
    if (g_pWatcher == nullptr) return;
    const uint64_t nOne = 1;
    (void)!::write(g_pWatcher->nWake, &nOne, sizeof(nOne));
    g_pWatcher->thread.join();
    delete g_pWatcher;
    g_pWatcher = nullptr;
}
