// The identifiers a registration and a grant hand out stay in UTF-8 under a narrow code page:
// a client identifier with letters outside ASCII connects to mosquitto, and a ticket holding
// them gives a private topic that messages reach. Against the HTTPS test platform and a real
// mosquitto; each case runs in a process of its own, so the code page is read afresh.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "PlatformFixture.h"
#include "SdkContext.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

struct IdentifierCase {
    const char* szName;
    const char* szCodePage;
    std::string strInJson;  // the identifier's text as the answer writes it
    std::string strUtf8;    // the same in UTF-8: what the MQTT library and the broker see
};
void PrintTo(const IdentifierCase& c, std::ostream* os) { *os << c.szName; }

class IdentifierTest : public PlatformTest, public ::testing::WithParamInterface<IdentifierCase> {
protected:
    void SetUp() override {
        setenv("QUORVANE_CODE_PAGE", GetParam().szCodePage, 1);  // before the library first reads it
        AllowPlaintextBroker();
        PlatformTest::SetUp();
        Init();
    }
};

}  // namespace

TEST_P(IdentifierTest, ClientIdAndTicketReachTheBrokerInUtf8) {
    const IdentifierCase& c = GetParam();
    MosquittoBroker broker;
    server->ScriptJson("/v1/getClientId", "{\"status\":200,\"message\":\"ok\",\"data\":{\"clientId\":\"" +
                                              c.strInJson + "-1\",\"mqtts\":\"" + broker.PlainUri() + "\"}}");
    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK) << log->Dump();
    EXPECT_EQ(GetSdkContext().strClientId, c.strUtf8 + "-1");

    AppCallbacks app;
    ChannelGuard channel;  // ends the channel before app goes
    ClientCallbacks callbacks = app.Record();
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << log->Dump() << broker.Output();
    // The broker names the client by the identifier it received.
    const std::string strConnected = " as " + c.strUtf8 + "-1 ";
    EXPECT_NE(broker.Output().find(strConnected), std::string::npos) << broker.Output();

    // The ticket goes to the application as the identifier it is, and back into the topic.
    server->ScriptJson("/api/push/start", "{\"status\":200,\"ticket\":\"t-" + c.strInJson + "\"}");
    char* pTicket = nullptr;
    int32_t nTicketLen = 0;
    ASSERT_EQ(Quorvane_grantPrivate("S", "U", &pTicket, &nTicketLen), QUORVANE_OK) << log->Dump();
    const std::string strTicket(pTicket, static_cast<size_t>(nTicketLen));
    EXPECT_EQ(strTicket, "t-" + c.strUtf8);
    ASSERT_EQ(Quorvane_subscribePrivate(pTicket), QUORVANE_OK) << log->Dump() << broker.Output();
    Quorvane_free(pTicket);
    const std::string strTopic = std::string("/") + kTestAppKey + "/ticket/t-" + c.strUtf8;
    ASSERT_TRUE(broker.PublishFromOutside(strTopic, "private", 1)) << broker.Output();
    ASSERT_TRUE(app.messages.WaitForPayload("private")) << log->Dump();
    EXPECT_EQ(app.messages.Messages()[0].strTopic, strTopic);
}

INSTANTIATE_TEST_SUITE_P(
    CodePages, IdentifierTest,
    ::testing::Values(
        IdentifierCase{"Latin1Escaped", "ISO-8859-1", "d\\u00e9v", "d\xc3\xa9v"},
        IdentifierCase{"Latin1Raw", "ISO-8859-1", "d\xc3\xa9v", "d\xc3\xa9v"},
        // A letter Latin-1 lacks: the code page could not even show it.
        IdentifierCase{"Latin1Lacking", "ISO-8859-1", "\\u8bbe\\u5907", "\xe8\xae\xbe\xe5\xa4\x87"},
        IdentifierCase{"Gb18030Escaped", "GB18030", "\\u8bbe\\u5907", "\xe8\xae\xbe\xe5\xa4\x87"},
        IdentifierCase{"Gb18030Latin", "GB18030", "d\\u00e9v", "d\xc3\xa9v"}),
    [](const ::testing::TestParamInfo<IdentifierCase>& param) { return std::string(param.param.szName); });
