// Windows: the IP helper's change notifications for interfaces, unicast addresses and routes.
// Their callbacks run on the system's threads and only count the event and wake the watcher's
// own thread, which reports the events and reads the suspended time on every wake-up and at
// least every kResumeCheckPeriodMs. Wine (8.0) accepts the three registrations (NO_ERROR, no
// handle) and never calls back: there the watcher sees resumes alone.
#include "network_watch.h"

// clang-format off
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <windows.h>
// clang-format on

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "network_watch_resume.h"

namespace {

constexpr int kNotifiedKinds = 3;  // AddressChanged, LinkChanged, RouteChanged

struct CWatcher {
    NetworkEventFn fn = nullptr;
    void* pContext = nullptr;
    HANDLE hWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);  // auto-reset
    HANDLE ahNotify[kNotifiedKinds] = {};
    std::mutex mtx;  // guards what follows, set on the system's threads
    unsigned anPending[kNotifiedKinds] = {};  // by the events' order in NetworkEvent
    bool bStop = false;
    CResumeCheck resume;  // its first reading made by Start, so that a jump after it counts
    std::thread thread;

    ~CWatcher() {
        if (hWake != nullptr) CloseHandle(hWake);
    }
    void Notify(NetworkEvent eEvent, const NET_LUID& luid) {
        if (luid.Info.IfType == IF_TYPE_SOFTWARE_LOOPBACK) return;
        std::lock_guard<std::mutex> lock(mtx);
        ++anPending[static_cast<int>(eEvent)];
        SetEvent(hWake);
    }
};

std::mutex g_mtx;                      // Start and Stop
// Under g_mtx. A plain pointer, never destroyed at exit: a process that ends with the
// watcher running must not destroy a thread object that still runs.
CWatcher* g_pWatcher = nullptr;

// Counts the event unless the row is the loopback interface's.
template <typename Row>
void NotifyFor(PVOID pContext, NetworkEvent eEvent, const Row* pRow) {
    static_cast<CWatcher*>(pContext)->Notify(eEvent, pRow != nullptr ? pRow->InterfaceLuid : NET_LUID{});
}

VOID WINAPI OnInterface(PVOID pContext, PMIB_IPINTERFACE_ROW pRow, MIB_NOTIFICATION_TYPE) {
    NotifyFor(pContext, NetworkEvent::LinkChanged, pRow);
}

VOID WINAPI OnAddress(PVOID pContext, PMIB_UNICASTIPADDRESS_ROW pRow, MIB_NOTIFICATION_TYPE) {
    NotifyFor(pContext, NetworkEvent::AddressChanged, pRow);
}

VOID WINAPI OnRoute(PVOID pContext, PMIB_IPFORWARD_ROW2 pRow, MIB_NOTIFICATION_TYPE) {
    // The default routes alone: a prefix of length 0.
    if (pRow != nullptr && pRow->DestinationPrefix.PrefixLength != 0) return;
    NotifyFor(pContext, NetworkEvent::RouteChanged, pRow);
}

void Run(CWatcher& w) {
    for (;;) {
        // The time-out leaves out the time suspended (Windows 8 and later): after a resume it
        // runs out within kResumeCheckPeriodMs, unless the network's changes wake us first.
        WaitForSingleObject(w.hWake, static_cast<DWORD>(kResumeCheckPeriodMs));
        unsigned anEvents[kNotifiedKinds] = {};
        {
            std::lock_guard<std::mutex> lock(w.mtx);
            if (w.bStop) return;
            for (int i = 0; i < kNotifiedKinds; ++i) std::swap(anEvents[i], w.anPending[i]);
        }
        for (int i = 0; i < kNotifiedKinds; ++i)
            for (unsigned n = 0; n < anEvents[i]; ++n) w.fn(static_cast<NetworkEvent>(i), w.pContext);
        if (w.resume.Resumed()) w.fn(NetworkEvent::Resumed, w.pContext);
    }
}

void CancelNotifications(CWatcher& w) {
    // Returns once no callback of this registration runs any more.
    for (HANDLE& hNotify : w.ahNotify) {
        if (hNotify != nullptr) CancelMibChangeNotify2(hNotify);
        hNotify = nullptr;
    }
}

using InterruptTimeFn = VOID(WINAPI*)(PULONGLONG);

InterruptTimeFn FindInterruptTime() {
    const HMODULE hKernel = GetModuleHandleW(L"kernelbase.dll");
    if (hKernel == nullptr) return nullptr;
    return reinterpret_cast<InterruptTimeFn>(reinterpret_cast<void*>(GetProcAddress(hKernel, "QueryInterruptTime")));
}

}  // namespace

int64_t SystemSuspendedMillis() {
    // The interrupt time counts the time suspended, the unbiased one does not. Windows 10
    // reads both exactly; before it (and in wine) the tick count stands in for the interrupt
    // time, a tick (about 16 ms) coarser.
    static const InterruptTimeFn fnInterruptTime = FindInterruptTime();
    ULONGLONG nUnbiased = 0;
    QueryUnbiasedInterruptTime(&nUnbiased);
    ULONGLONG nBiased = static_cast<ULONGLONG>(GetTickCount64()) * 10000;
    if (fnInterruptTime != nullptr) fnInterruptTime(&nBiased);
    // Read after the unbiased time: the interrupt time is then never behind it, the tick count
    // at most by a tick when nothing was suspended.
    return nBiased > nUnbiased ? static_cast<int64_t>((nBiased - nUnbiased) / 10000) : 0;
}

bool NetworkWatchStart(NetworkEventFn fn, void* pContext) {
    std::lock_guard<std::mutex> lock(g_mtx);
    if (g_pWatcher != nullptr) return true;
    auto pWatcher = std::make_unique<CWatcher>();
    CWatcher& w = *pWatcher;
    w.fn = fn;
    w.pContext = pContext;
    if (fn == nullptr || w.hWake == nullptr) return false;
    if (NotifyIpInterfaceChange(AF_UNSPEC, OnInterface, &w, FALSE, &w.ahNotify[0]) != NO_ERROR ||
        NotifyUnicastIpAddressChange(AF_UNSPEC, OnAddress, &w, FALSE, &w.ahNotify[1]) != NO_ERROR ||
        NotifyRouteChange2(AF_UNSPEC, OnRoute, &w, FALSE, &w.ahNotify[2]) != NO_ERROR) {
        CancelNotifications(w);
        return false;
    }
    w.thread = std::thread(Run, std::ref(w));
    g_pWatcher = pWatcher.release();
    return true;
}

void NetworkWatchStop() {
    std::lock_guard<std::mutex> lock(g_mtx);
    if (g_pWatcher == nullptr) return;
    CWatcher& w = *g_pWatcher;
    CancelNotifications(w);
    {
        std::lock_guard<std::mutex> stopLock(w.mtx);
        w.bStop = true;
        SetEvent(w.hWake);
    }
    w.thread.join();
    delete g_pWatcher;
    g_pWatcher = nullptr;
}
