// The keep-alive interval as a setting: QUORVANE_KEEPALIVE reaches the connect options and the
// "Connecting" line, a value out of range is refused once with a line naming it, and a broker
// that stops answering is noticed within two and a half intervals.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "ChannelTest.h"
#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

struct KeepAliveCase {
    const char* szName;
    const char* szValue;  // QUORVANE_KEEPALIVE, or null for unset
    int nInterval;        // what the connect uses
    bool bRefused;        // an ERROR line names the value
};

void PrintTo(const KeepAliveCase& c, std::ostream* pOut) { *pOut << c.szName; }

std::string RefusalLine(const std::string& strValue) {
    return "QUORVANE_KEEPALIVE = \"" + strValue +
           "\" refused: not a whole number of seconds from 5 to 3600; keep-alive 60 s used";
}

std::string ConnectingLine(int nInterval) {
    return "Connecting, keepAliveInterval = " + std::to_string(nInterval) +
           ", reliable = 0, cleansession = 0, connectTimeout = 20, retryInterval = 0";
}

// Each case runs in a process of its own: the setting is read once per process.
class KeepAliveValue : public ChannelTest, public ::testing::WithParamInterface<KeepAliveCase> {};

}  // namespace

TEST_P(KeepAliveValue, GoesToTheConnectOrIsRefusedOnce) {
    const KeepAliveCase& c = GetParam();
    if (c.szValue != nullptr) {
        setenv("QUORVANE_KEEPALIVE", c.szValue, 1);
    } else {
        unsetenv("QUORVANE_KEEPALIVE");
    }
    MosquittoBroker broker;
    Connect(broker.PlainUri());

    EXPECT_TRUE(Log().Has("INFO", "CMQTTClientWrapper::connect", ConnectingLine(c.nInterval))) << Log().Dump();
    // The broker's own record of the CONNECT packet: "(p2, c0, k<keep-alive>, u'...')".
    EXPECT_TRUE(broker.WaitForOutput({", k" + std::to_string(c.nInterval) + ","}, 5000)) << broker.Output();
    const size_t nRefusals = c.bRefused ? 1 : 0;
    if (c.szValue != nullptr) {
        EXPECT_EQ(Log().Count("ERROR", "Quorvane_connect", RefusalLine(c.szValue)), nRefusals) << Log().Dump();
    }
    EXPECT_EQ(Log().AnyLineContains("QUORVANE_KEEPALIVE"), c.bRefused) << Log().Dump();

    // Read once: a second connect uses the same value and refuses nothing again.
    ASSERT_EQ(Quorvane_disconnect(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK) << Log().Dump();
    EXPECT_EQ(Log().Count("INFO", "CMQTTClientWrapper::connect", ConnectingLine(c.nInterval)), 2u) << Log().Dump();
    if (c.szValue != nullptr) {
        EXPECT_EQ(Log().Count("ERROR", "Quorvane_connect", RefusalLine(c.szValue)), nRefusals) << Log().Dump();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, KeepAliveValue,
    ::testing::Values(KeepAliveCase{"Unset", nullptr, 60, false}, KeepAliveCase{"Empty", "", 60, false},
                      KeepAliveCase{"Lowest", "5", 5, false}, KeepAliveCase{"Highest", "3600", 3600, false},
                      KeepAliveCase{"Ordinary", "30", 30, false}, KeepAliveCase{"BelowRange", "4", 60, true},
                      KeepAliveCase{"Zero", "0", 60, true}, KeepAliveCase{"AboveRange", "3601", 60, true},
                      KeepAliveCase{"Negative", "-5", 60, true}, KeepAliveCase{"WithUnit", "10s", 60, true},
                      KeepAliveCase{"NotANumber", "abc", 60, true},
                      KeepAliveCase{"Huge", "99999999999999999999", 60, true}),
    [](const ::testing::TestParamInfo<KeepAliveCase>& testInfo) { return std::string(testInfo.param.szName); });

class SilentBroker : public ChannelTest {};

// A broker that stops answering without closing the connection (SIGSTOP): the MQTT library
// pings after one interval of silence and gives up when no answer came within one and a half
// more, so the connection-lost callback runs within 2.5 intervals (plus a few seconds for the
// library's one-second loop and a busy machine).
TEST_F(SilentBroker, IsNoticedWithinTwoAndAHalfKeepAlives) {
    constexpr int kKeepAliveS = 5;
    setenv("QUORVANE_KEEPALIVE", std::to_string(kKeepAliveS).c_str(), 1);
    MosquittoBroker broker;
    Connect(broker.PlainUri());
    ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);

    const auto silentSince = std::chrono::steady_clock::now();
    broker.Pause();
    const auto bound = std::chrono::milliseconds(kKeepAliveS * 2500 + 3000);
    const bool bNoticed = app.WaitForConnectionLost(1, bound + std::chrono::seconds(10));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - silentSince);
    broker.Resume();
    ASSERT_TRUE(bNoticed) << Log().Dump();
    std::printf("silent broker noticed after %lld ms at a keep-alive of %d s\n", static_cast<long long>(took.count()),
                kKeepAliveS);
    EXPECT_LE(took, bound);
    // Not noticed before the library had a reason to ping: the loss comes from the keep-alive.
    EXPECT_GE(took, std::chrono::milliseconds(kKeepAliveS * 1000 - 1000));
    EXPECT_EQ(ConnectionByte(), 1);

    // The broker answering again: the application connects again as usual.
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK) << Log().Dump();
    EXPECT_EQ(ConnectionByte(), 0);
}
