// Real network changes, in network namespaces the test makes: a broker in one, the library's
// process in another, a veth pair between them, the broker reached through the library
// side's default route. Removing the library side's address, taking its link down and
// replacing its default route by one that leads nowhere each end in a loss within 7 s, and
// the library reconnects once the network is back, with a QoS 1 push sent meanwhile
// arriving; an unrelated address leaves the connection as it was. Without the watch, the
// same change goes unnoticed.
//
// The library's side is this test binary again, run inside its namespace with the hidden
// test DISABLED_LibrarySide.Run, which writes what the application sees as lines.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Commands.h"
#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "TestFiles.h"
#include "TestProcess.h"
#include "quorvane.h"

using namespace quorvane_test;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const std::string kPublicTopic = std::string("/") + kTestAppKey + "/5";
constexpr int kBrokerPort = 1883;  // inside the broker's namespace

// Two namespaces and the veth pair between them:
//   library side  <lib>  10.213.N.2/24 on "qvl", default route via 10.213.N.1
//   broker side   <brk>  10.213.N.1/24 on "qvb", the broker on 10.214.N.1 (lo), so that the
//                        library reaches it through its default route alone.
class Namespaces {
public:
    Namespaces() {
        const int n = static_cast<int>(getpid() % 250);
        strLib = "qv-lib-" + std::to_string(getpid());
        strBroker = "qv-brk-" + std::to_string(getpid());
        strNet = "10.213." + std::to_string(n) + ".";
        strBrokerAddress = "10.214." + std::to_string(n) + ".1";
    }
    ~Namespaces() {
        Run("ip netns del " + strLib);
        Run("ip netns del " + strBroker);
    }
    // False, with the reason, when this machine cannot make them (no rights, no iproute2).
    bool Make(std::string* pstrWhy) {
        const CommandResult made = RunCommand("ip netns add " + strLib + " && ip netns add " + strBroker);
        if (made.nExit != 0) {
            *pstrWhy = "cannot make network namespaces here (root and iproute2 needed): " + made.strOutput;
            return false;
        }
        const CommandResult wired = Shell(
            "set -e; ip link add qvl netns " + strLib + " type veth peer name qvb netns " + strBroker + "; " +
            InBroker("ip addr add " + strNet + "1/24 dev qvb") + "; " + InBroker("ip link set qvb up") + "; " +
            InBroker("ip link set lo up") + "; " + InBroker("ip addr add " + strBrokerAddress + "/32 dev lo") + "; " +
            InLib("ip link set lo up") + "; " + InLib("ip addr add " + strNet + "2/24 dev qvl") + "; " +
            InLib("ip link set qvl up") + "; " + InLib("ip route add default via " + strNet + "1"));
        if (wired.nExit != 0) {
            *pstrWhy = "cannot wire the namespaces: " + wired.strOutput;
            return false;
        }
        return true;
    }
    std::string InLib(const std::string& strCommand) const { return "ip netns exec " + strLib + " " + strCommand; }
    std::string InBroker(const std::string& strCommand) const {
        return "ip netns exec " + strBroker + " " + strCommand;
    }
    static CommandResult Run(const std::string& strCommand) { return RunCommand(strCommand); }
    // Several commands, all bounded by RunCommand's time-out.
    static CommandResult Shell(const std::string& strCommands) { return RunCommand("sh -c " + Quote(strCommands)); }

    std::string strLib;
    std::string strBroker;
    std::string strNet;  // the veth pair's /24, up to its last dot
    std::string strBrokerAddress;
};

struct ChangeCase {
    const char* szName;
    // Commands in the library's namespace, with "N." standing for the pair's /24.
    const char* szChange;
    const char* szRestore;
    bool bLoses;
    const char* szWatch = "1";  // QUORVANE_NETWORK_WATCH for the library's side
};
void PrintTo(const ChangeCase& c, std::ostream* os) { *os << c.szName; }

std::string WithNet(std::string strCommands, const std::string& strNet) {
    for (size_t nPos = strCommands.find("N."); nPos != std::string::npos; nPos = strCommands.find("N.", nPos)) {
        strCommands.replace(nPos, 2, strNet);
        nPos += strNet.size();
    }
    return strCommands;
}

class NetworkChanges : public ::testing::TestWithParam<ChangeCase> {
protected:
    void SetUp() override {
        std::string strWhy;
        if (!ns.Make(&strWhy)) GTEST_SKIP() << strWhy;
        const std::string strConfig = dir.Path() + "/mosquitto.conf";
        ASSERT_EQ(RunCommand("printf 'listener " + std::to_string(kBrokerPort) +
                             "\\nallow_anonymous true\\npersistence false\\n' > " + Quote(strConfig))
                      .nExit,
                  0);
        nBroker = Spawn({"/usr/sbin/ip", "netns", "exec", ns.strBroker, "mosquitto", "-v", "-c", strConfig},
                        BrokerLog());
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(BrokerLog()).find(" running") != std::string::npos; },
                              seconds(10)))
            << ReadFile(BrokerLog());
    }
    void TearDown() override {
        if (nLibrary > 0) EndProcess(nLibrary);
        if (nBroker > 0) EndProcess(nBroker);
    }
    std::string BrokerLog() const { return dir.Path() + "/broker.log"; }
    std::string LibraryLog() const { return dir.Path() + "/library.log"; }
    // The library's side, connected and subscribed.
    void StartLibrary(const char* szWatch) {
        char szSelf[4096] = {};
        const ssize_t nLen = readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1);
        ASSERT_GT(nLen, 0);
        nLibrary = Spawn({"/usr/bin/env", "QV_NS_BROKER=tcp://" + ns.strBrokerAddress + ":" + std::to_string(kBrokerPort),
                          std::string("QUORVANE_NETWORK_WATCH=") + szWatch, "/usr/sbin/ip", "netns", "exec", ns.strLib,
                          szSelf, "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_LibrarySide.Run"},
                         LibraryLog());
        ASSERT_TRUE(WaitForLine("SUBSCRIBED", seconds(15))) << ReadFile(LibraryLog());
    }
    bool WaitForLine(const std::string& strLine, milliseconds timeout, size_t nCount = 1) const {
        return WaitUntil([&] { return Lines(strLine) >= nCount; }, timeout);
    }
    size_t Lines(const std::string& strLine) const {
        const std::string strOut = ReadFile(LibraryLog());
        size_t nCount = 0;
        for (size_t nPos = strOut.find(strLine + "\n"); nPos != std::string::npos;
             nPos = strOut.find(strLine + "\n", nPos + 1)) {
            if (nPos == 0 || strOut[nPos - 1] == '\n') ++nCount;
        }
        return nCount;
    }
    // The connections the broker accepted from the library.
    size_t BrokerConnections() const {
        const std::string strOut = ReadFile(BrokerLog());
        size_t nCount = 0;
        for (size_t nPos = strOut.find(" as qv-test-client "); nPos != std::string::npos;
             nPos = strOut.find(" as qv-test-client ", nPos + 1)) {
            ++nCount;
        }
        return nCount;
    }

    Namespaces ns;
    TempDir dir{"qv-netns"};
    pid_t nBroker = -1;
    pid_t nLibrary = -1;
};

}  // namespace

// Each change as the application sees it: the loss within 7 s (or none), and after the
// network is back the reconnection, with the push sent while the library was away.
TEST_P(NetworkChanges, AreNoticedWithinSevenSeconds) {
    const ChangeCase& c = GetParam();
    StartLibrary(c.szWatch);
    const CommandResult changed = RunCommand(ns.InLib("sh -c " + Quote(WithNet(c.szChange, ns.strNet))));
    ASSERT_EQ(changed.nExit, 0) << changed.strOutput;
    const auto tChange = Clock::now();
    if (!c.bLoses) {
        EXPECT_FALSE(WaitForLine("LOST", seconds(9))) << ReadFile(LibraryLog());
        EXPECT_EQ(BrokerConnections(), 1u) << ReadFile(BrokerLog());
        if (std::string(c.szWatch) == "0") {
            EXPECT_EQ(ReadFile(LibraryLog()).find("CheckConnection"), std::string::npos) << ReadFile(LibraryLog());
        }
        return;
    }
    ASSERT_TRUE(WaitForLine("LOST", seconds(12))) << ReadFile(LibraryLog());
    EXPECT_LE(MsSince(tChange), 7000) << ReadFile(LibraryLog());
    const CommandResult pushed = RunCommand(ns.InBroker("mosquitto_pub -h 127.0.0.1 -p " + std::to_string(kBrokerPort) +
                                                        " -q 1 -t " + kPublicTopic + " -m sent-while-away"));
    ASSERT_EQ(pushed.nExit, 0) << pushed.strOutput;
    const CommandResult restored = RunCommand(ns.InLib("sh -c " + Quote(WithNet(c.szRestore, ns.strNet))));
    ASSERT_EQ(restored.nExit, 0) << restored.strOutput;
    EXPECT_TRUE(WaitForLine("MESSAGE sent-while-away", seconds(30))) << ReadFile(LibraryLog()) << ReadFile(BrokerLog());
    EXPECT_EQ(Lines("LOST"), 1u) << ReadFile(LibraryLog());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, NetworkChanges,
    ::testing::Values(
        ChangeCase{"AddressRemoved", "ip addr del N.2/24 dev qvl",
                   "ip addr add N.2/24 dev qvl && ip route replace default via N.1", true},
        ChangeCase{"LinkDown", "ip link set qvl down", "ip link set qvl up && ip route replace default via N.1", true},
        ChangeCase{"DefaultRouteReplaced", "ip neigh flush dev qvl; ip route replace default via N.9",
                   "ip route replace default via N.1", true},
        ChangeCase{"UnrelatedAddressAdded", "ip link add qvx type veth peer name qvy && ip addr add 10.215.0.5/24 "
                   "dev qvx && ip link set qvy up && ip link set qvx up", "true", false},
        ChangeCase{"LinkDownUnwatched", "ip link set qvl down", "true", false, "0"}),
    [](const ::testing::TestParamInfo<ChangeCase>& param) { return std::string(param.param.szName); });

// The library's side, started by the test above inside its namespace: connects with
// reconnection on, subscribes, and writes a line per thing the application sees, until it
// is ended or 60 s have passed.
TEST(DISABLED_LibrarySide, Run) {
    const char* szBroker = std::getenv("QV_NS_BROKER");
    if (szBroker == nullptr) GTEST_SKIP() << "started by NetworkChanges only";
    LogCapture& log = LogCapture::Instance();
    AllowPlaintextBroker();
    ASSERT_EQ(Quorvane_init_ex("https://platform.invalid", "https://push.invalid"), QUORVANE_OK);
    SetRegistration(szBroker);
    ASSERT_EQ(Quorvane_setReconnect(200, 1000), QUORVANE_OK);
    AppCallbacks app;
    ClientCallbacks callbacks = app.Record();
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << log.Dump();
    ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK) << log.Dump();
    std::printf("SUBSCRIBED\n");
    std::fflush(stdout);
    int nLost = 0;
    size_t nMessages = 0;
    size_t nLogLines = log.Mark();
    for (const auto tEnd = Clock::now() + seconds(60); Clock::now() < tEnd;) {
        for (; nLost < app.ConnectionLostCount(); ++nLost) std::printf("LOST\n");
        const auto messages = app.messages.Messages();
        for (; nMessages < messages.size(); ++nMessages) std::printf("MESSAGE %s\n", messages[nMessages].strPayload.c_str());
        const auto lines = log.LinesSince(nLogLines);
        for (const LogLine& line : lines) {
            if (line.strFunction == "CheckConnection" || line.strFunction == "ReconnectChannel") {
                std::printf("%s: %s\n", line.strFunction.c_str(), line.strMessage.c_str());
            }
        }
        nLogLines += lines.size();
        std::fflush(stdout);
        std::this_thread::sleep_for(milliseconds(20));
    }
    Quorvane_disconnect_ex();
    Quorvane_destroy();
    Quorvane_finish();
}
