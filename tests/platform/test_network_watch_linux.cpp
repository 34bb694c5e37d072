// The Linux watcher on the kernel's own messages, in a network namespace that a child process
// makes for itself, so that the machine's network stays as it is: a veth pair there has its
// address added, its link set down and up and its default route added and replaced, and each
// of these comes out as its event within a bounded wait; the loopback link's changes, a link
// change that leaves it as reachable as before, and a route that is not the main table's
// default one come out as none.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "NetworkEventLog.h"
#include "PlatformChild.h"
#include "TestFiles.h"
#include "TestProcess.h"
#include "debug_output.h"
#include "network_watch.h"

using quorvane_test::NetworkEventLog;

namespace {

constexpr std::chrono::seconds kEventBound(5);
// The child's exit codes besides 0 (all seen) and 1 (a step failed, named in its output).
constexpr int kNoNamespace = 77;
constexpr int kNoIpTool = 78;

std::string IpTool() {
    for (const char* szPath : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (::access(szPath, X_OK) == 0) return szPath;
    return std::string();
}

// Runs "ip ARGS" in this process's namespace; its output, when it failed, goes to the
// debugger output.
class CIp {
public:
    explicit CIp(std::string strTool) : strProgram(std::move(strTool)), dir("quorvane-netns") {}
    bool Run(const std::vector<std::string>& vecArgs, std::string* pstrOutput = nullptr) {
        const std::string strOutput = dir.Path() + "/ip-" + std::to_string(++nRuns);
        std::vector<std::string> vecCommand{strProgram};
        vecCommand.insert(vecCommand.end(), vecArgs.begin(), vecArgs.end());
        const pid_t nPid = quorvane_test::Spawn(vecCommand, strOutput);
        int nStatus = 0;
        if (!quorvane_test::WaitForExit(nPid, std::chrono::seconds(10), &nStatus))
            nStatus = quorvane_test::EndProcess(nPid);
        const std::string strText = quorvane_test::ReadFile(strOutput);
        if (pstrOutput != nullptr) *pstrOutput = strText;
        const bool bOk = WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0;
        if (!bOk) {
            std::string strLine = "failed:";
            for (const std::string& strArg : vecCommand) strLine += " " + strArg;
            Say(strLine + ": " + strText);
        }
        return bOk;
    }
    // Waits for the link's carrier and for the operational state that follows it (and sets
    // IFF_RUNNING), which the kernel reports a while after the link goes up.
    bool WaitForCarrier(const std::string& strLink) {
        return quorvane_test::WaitUntil(
            [&] {
                std::string strShown;
                return Run({"link", "show", strLink}, &strShown) && strShown.find("LOWER_UP") != std::string::npos &&
                       strShown.find("state UP") != std::string::npos;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(50));
    }
    static void Say(const std::string& strLine) { DebugOutputWrite((strLine + "\n").c_str()); }

private:
    std::string strProgram;
    quorvane_test::TempDir dir;
    int nRuns = 0;
};

// A step's checks: the event awaited arrived, and the counts of the others are as expected.
bool Saw(NetworkEventLog& log, const char* szStep, NetworkEvent eAwaited, int nLinks, int nAddresses, int nRoutes) {
    const bool bArrived = log.WaitFor(eAwaited, 1, kEventBound);
    const bool bCounts = (nLinks < 0 || log.Count(NetworkEvent::LinkChanged) == nLinks) &&
                         (nAddresses < 0 || log.Count(NetworkEvent::AddressChanged) == nAddresses) &&
                         (nRoutes < 0 || log.Count(NetworkEvent::RouteChanged) == nRoutes);
    if (!bArrived || !bCounts)
        CIp::Say(std::string(szStep) + ": " + (bArrived ? "" : "the event did not arrive; ") + "links " +
                 std::to_string(log.Count(NetworkEvent::LinkChanged)) + ", addresses " +
                 std::to_string(log.Count(NetworkEvent::AddressChanged)) + ", routes " +
                 std::to_string(log.Count(NetworkEvent::RouteChanged)));
    log.Clear();
    return bArrived && bCounts;
}

}  // namespace

QV_CHILD_ACTION(WatchesANetworkOfItsOwn) {
    if (::unshare(CLONE_NEWNET) != 0) return kNoNamespace;
    const std::string strTool = IpTool();
    if (strTool.empty()) return kNoIpTool;
    CIp ip(strTool);
    // No IPv6 in here: its link-local addresses would come and go with the links, late.
    for (const char* szConf : {"default", "all"}) {
        FILE* pFile = std::fopen((std::string("/proc/sys/net/ipv6/conf/") + szConf + "/disable_ipv6").c_str(), "w");
        if (pFile == nullptr) continue;
        std::fputs("1", pFile);
        std::fclose(pFile);
    }
    if (!ip.Run({"link", "set", "lo", "up"}) ||
        !ip.Run({"link", "add", "qv0", "type", "veth", "peer", "name", "qv1"}) ||
        !ip.Run({"link", "set", "qv1", "up"}) || !ip.Run({"link", "set", "qv0", "up"}) ||
        !ip.WaitForCarrier("qv0") || !ip.WaitForCarrier("qv1"))
        return 1;

    NetworkEventLog log;
    if (!NetworkWatchStart(&NetworkEventLog::Callback, &log)) {
        CIp::Say("the watcher did not start");
        return 1;
    }
    // The kernel sends its messages in order: once the default route's has come, those of
    // the steps before it have been read and reported nothing.
    const bool bSeen = ip.Run({"address", "add", "127.0.0.2/8", "dev", "lo"}) &&
                       ip.Run({"link", "set", "lo", "down"}) && ip.Run({"link", "set", "lo", "up"}) &&
                       ip.Run({"link", "set", "qv0", "mtu", "1400"}) &&
                       ip.Run({"route", "add", "10.8.0.0/24", "dev", "qv0"}) &&
                       ip.Run({"route", "add", "default", "dev", "qv0", "table", "100"}) &&
                       ip.Run({"route", "add", "default", "dev", "qv0"}) &&
                       Saw(log, "loopback, MTU, other routes, default route", NetworkEvent::RouteChanged, 0, 0, 1) &&
                       ip.Run({"address", "add", "10.9.0.1/24", "dev", "qv0"}) &&
                       Saw(log, "address", NetworkEvent::AddressChanged, 0, 1, 0) &&
                       ip.Run({"route", "replace", "default", "via", "10.9.0.2", "dev", "qv0"}) &&
                       Saw(log, "default route replaced", NetworkEvent::RouteChanged, 0, 0, -1) &&
                       ip.Run({"link", "set", "qv0", "down"}) &&
                       Saw(log, "link down", NetworkEvent::LinkChanged, -1, -1, -1);
    NetworkWatchStop();
    return bSeen ? 0 : 1;
}

TEST(NetworkWatchLinux, ChangesInANetworkNamespaceComeOutAsTheirEvents) {
    const quorvane_test::ChildResult child = quorvane_test::RunChild("WatchesANetworkOfItsOwn", 90000);
    ASSERT_TRUE(child.bFinished);
    if (child.nExitCode == kNoNamespace)
        GTEST_SKIP() << "no network namespace of its own for the test (unshare(CLONE_NEWNET) needs CAP_SYS_ADMIN)";
    if (child.nExitCode == kNoIpTool) GTEST_SKIP() << "no ip program (iproute2) to change the namespace's network";
    std::string strOutput;
    for (const std::string& strLine : child.vecDebugOutput) strOutput += strLine;
    EXPECT_EQ(child.nExitCode, 0) << strOutput;
}
