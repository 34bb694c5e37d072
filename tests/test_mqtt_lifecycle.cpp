// The MQTT client's states, the calling order and connecting over TCP and TLS, against a real
// mosquitto broker.
#include <MQTTClient.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "FakeBroker.h"
#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "SdkContext.h"
#include "TestPki.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

// One byte without a terminator, so the calls that send it pass a length of 1.
const unsigned char kPayload[] = {'x'};

// Every call that needs a usable MQTT client, with what it answers when there is none.
struct ClientCall {
    const char* szName;
    // Takes no arguments, so one loop can run calls with different signatures. Each entry binds
    // its own arguments in a lambda.
    std::function<int32_t()> fnCall;
};
// The topics, the ticket and the payload are non-null on purpose: a null one would be answered
// with QUORVANE_E_NULL_ARGUMENT before the client is looked at. The table is built on the first
// call and shared afterwards.
const std::vector<ClientCall>& CallsNeedingAClient() {
    static const std::vector<ClientCall> calls = {
        {"setCallbacks", [] { return Quorvane_setCallbacks(nullptr, nullptr, nullptr); }},
        {"connect", [] { return Quorvane_connect(); }},
        {"disconnect", [] { return Quorvane_disconnect(); }},
        {"disconnect_ex", [] { return Quorvane_disconnect_ex(); }},
        {"subscribe", [] { return Quorvane_subscribe("/t", 1); }},
        {"unsubscribe", [] { return Quorvane_unsubscribe("/t"); }},
        {"subscribePublic", [] { return Quorvane_subscribePublic(); }},
        {"unsubscribePublic", [] { return Quorvane_unsubscribePublic(); }},
        {"subscribePrivate", [] { return Quorvane_subscribePrivate("T"); }},
        {"unsubscribePrivate", [] { return Quorvane_unsubscribePrivate("T"); }},
        {"publish", [] { return Quorvane_publish("/t", 1, kPayload, 0); }},
    };
    return calls;
}

// Needs an app key in the SDK context. Without one the public and private topic forms answer
// QUORVANE_E_NOT_CONFIGURED, and the loop would fail for a reason that has nothing to do with the
// client.
void ExpectNoUsableClient() {
    for (const ClientCall& call : CallsNeedingAClient()) {
        EXPECT_EQ(call.fnCall(), QUORVANE_E_NO_CLIENT) << call.szName;
    }
    // Quorvane_isConnected is checked apart from the table because it reports a missing client
    // with QUORVANE_E_NULL_ARGUMENT, not QUORVANE_E_NO_CLIENT.
    EXPECT_EQ(ConnectionByte(), -1);
}

// There is no TearDown here, so a test on this fixture that creates a client has to end it in its
// own body.
class MqttLifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // The result is not used. The call is made here so that the capture is reached before the
        // test's first library call.
        LogCapture::Instance();
        AllowPlaintextBroker();
    }
    LogCapture& Log() { return LogCapture::Instance(); }
};

// A fixture with a running broker.
class MqttBrokerLifecycle : public MqttLifecycle {
protected:
    void SetUp() override {
        // GoogleTest runs just the most derived SetUp, so the base version has to be called by
        // hand or the plaintext broker would not be allowed.
        MqttLifecycle::SetUp();
        UseTestCaBundle();
        broker = std::make_unique<MosquittoBroker>();
    }
    // Runs before the fixture's members are destroyed, so the client goes while the broker still
    // exists, also when an ASSERT left the test early. The codes are ignored because a test may
    // already have ended its client: disconnect_ex then answers QUORVANE_E_NO_CLIENT and destroy
    // answers 0.
    void TearDown() override {
        Quorvane_disconnect_ex();
        Quorvane_destroy();
    }
    std::unique_ptr<MosquittoBroker> broker;
};

}  // namespace

// Fills the context one field at a time, so that each create gets one check further: first the
// missing client identifier is reported, then the missing broker URI. The app key is there for
// ExpectNoUsableClient at the end.
TEST_F(MqttLifecycle, BeforeRegistrationCreateRefusesAndLeavesNoClient) {
    UpdateSdkContext([](SdkContext& context) { context.strAppKey = kTestAppKey; });  // a registration that failed keeps the app key
    EXPECT_EQ(Quorvane_create(), QUORVANE_E_NOT_REGISTERED);
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_create", "ClientId is empty")) << Log().Dump();

    UpdateSdkContext([](SdkContext& context) { context.strClientId = "qv-test-client"; });  // an identifier but no broker URI
    EXPECT_EQ(Quorvane_create(), QUORVANE_E_NOT_REGISTERED);
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_create", "ServerURL is empty,sdk not register!")) << Log().Dump();

    ExpectNoUsableClient();
}

TEST_F(MqttLifecycle, DestroyWithoutClientAndTwiceGivesZero) {
    EXPECT_EQ(Quorvane_destroy(), QUORVANE_OK);
    // Creating a client does not contact the broker, so nothing has to listen on port 1.
    SetRegistration("tcp://127.0.0.1:1");
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    EXPECT_EQ(Quorvane_destroy(), QUORVANE_OK);
    // The client went with the call before, so this is again a destroy without a client. It must
    // answer 0 and not touch the released one.
    EXPECT_EQ(Quorvane_destroy(), QUORVANE_OK);
    ExpectNoUsableClient();
}

TEST_F(MqttLifecycle, WithoutAClientEveryCallAnswersNoClient) {
    SetRegistration("tcp://127.0.0.1:1");  // registered, but nothing created
    ExpectNoUsableClient();
}

// Runs one table in two states, unregistered and with a client. Getting the same code both times
// shows that the null check comes before the registration, app key and client checks. The payload
// entry passes length 0, so a null payload is refused even when there is nothing to send.
TEST_F(MqttLifecycle, NullArgumentsAreRefusedBeforeAnythingElse) {
    const std::vector<ClientCall> calls = {
        {"subscribe", [] { return Quorvane_subscribe(nullptr, 1); }},
        {"unsubscribe", [] { return Quorvane_unsubscribe(nullptr); }},
        {"subscribePrivate", [] { return Quorvane_subscribePrivate(nullptr); }},
        {"unsubscribePrivate", [] { return Quorvane_unsubscribePrivate(nullptr); }},
        {"publish topic", [] { return Quorvane_publish(nullptr, 1, kPayload, 0); }},
        {"publish payload", [] { return Quorvane_publish("/t", 0, nullptr, 0); }},
        {"isConnected", [] { return Quorvane_isConnected(nullptr); }},
        {"connect_ex", [] { return Quorvane_connect_ex(nullptr); }},
    };
    // Not registered (the private forms check the ticket before the app key), then with a
    // client.
    for (const ClientCall& call : calls) EXPECT_EQ(call.fnCall(), QUORVANE_E_NULL_ARGUMENT) << call.szName;
    SetRegistration("tcp://127.0.0.1:1");
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    for (const ClientCall& call : calls) EXPECT_EQ(call.fnCall(), QUORVANE_E_NULL_ARGUMENT) << call.szName;
    // 1 means that the client exists and is not connected. Had connect_ex released it before
    // looking at its argument, this would be -1.
    EXPECT_EQ(ConnectionByte(), 1) << "the null record to connect_ex must leave the client alone";
    Quorvane_destroy();
}

// No client exists at any point here. The answer moves from QUORVANE_E_NOT_CONFIGURED to
// QUORVANE_E_NO_CLIENT just because the app key is filled in, which proves the order of the two
// checks.
TEST_F(MqttLifecycle, TopicFormsCheckAppKeyBeforeTheClient) {
    EXPECT_EQ(Quorvane_subscribePublic(), QUORVANE_E_NOT_CONFIGURED);
    EXPECT_EQ(Quorvane_unsubscribePublic(), QUORVANE_E_NOT_CONFIGURED);
    EXPECT_EQ(Quorvane_subscribePrivate("T"), QUORVANE_E_NOT_CONFIGURED);
    EXPECT_EQ(Quorvane_unsubscribePrivate("T"), QUORVANE_E_NOT_CONFIGURED);
    UpdateSdkContext([](SdkContext& context) { context.strAppKey = kTestAppKey; });
    EXPECT_EQ(Quorvane_subscribePublic(), QUORVANE_E_NO_CLIENT);
    EXPECT_EQ(Quorvane_subscribePrivate("T"), QUORVANE_E_NO_CLIENT);
}

TEST_F(MqttLifecycle, ClientThatCouldNotBeCreatedCountsAsNone) {
    SetRegistration("bogus://127.0.0.1:1883");  // a scheme the MQTT library refuses
    const int32_t nCode = Quorvane_create();
    // The library's codes are returned as the base plus their magnitude, so 14 comes back as
    // QUORVANE_E_MQTT_BASE + 14. The log line below carries this converted code, not the bare 14.
    EXPECT_EQ(nCode, QUORVANE_E_MQTT_BASE + 14);  // MQTTCLIENT_BAD_PROTOCOL
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_create", "createMQTTClient failed, rc = " + std::to_string(nCode)))
        << Log().Dump();
    ExpectNoUsableClient();
    // Destroying after a failed creation is no error, just as with no client at all.
    EXPECT_EQ(Quorvane_destroy(), QUORVANE_OK);

    // connect_ex stops at the failed creation with the same code.
    ClientCallbacks callbacks{nullptr, nullptr, nullptr};
    // connect_ex does its own create, so it needs no Quorvane_create before it and meets the same
    // bad URI.
    EXPECT_EQ(Quorvane_connect_ex(&callbacks), nCode);
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_connect_ex", "Quorvane Create Failed! rc = " + std::to_string(nCode)));
    ExpectNoUsableClient();

    // A later create for a good URI replaces it.
    UpdateSdkContext([](SdkContext& context) { context.strServerURI = "tcp://127.0.0.1:1"; });
    // Just the URI was replaced. The client identifier and the app key are still those of the
    // registration above.
    EXPECT_EQ(Quorvane_create(), QUORVANE_OK);
    EXPECT_EQ(ConnectionByte(), 1);
    EXPECT_EQ(Quorvane_destroy(), QUORVANE_OK);
}

TEST_F(MqttLifecycle, CreatedButNotConnectedPassesTheLibraryRefusalsOn) {
    SetRegistration("tcp://127.0.0.1:1");
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    EXPECT_TRUE(Log().Has("INFO", "Quorvane_create",
                          "Quorvane Create, ServerURI:tcp://127.0.0.1:1, ClientId:qv-test-client"));
    EXPECT_EQ(Quorvane_setCallbacks(nullptr, nullptr, nullptr), QUORVANE_OK);
    EXPECT_EQ(ConnectionByte(), 1);

    // The MQTT library answers MQTTCLIENT_DISCONNECTED (-3) on a client that is not connected.
    struct Case {
        const char* szName;
        std::function<int32_t()> fnCall;
        const char* szWrapperFunction;
        std::string strWrapperLine;
        const char* szExportFunction;
        std::string strExportLine;
    };
    const std::vector<Case> cases = {
        {"subscribe", [] { return Quorvane_subscribe("/t", 1); }, "CMQTTClientWrapper::subscribe",
         "Failed to start subscribe, return code -3", "Quorvane_subscribe", "subscribe failed, rc = -3."},
        {"unsubscribe", [] { return Quorvane_unsubscribe("/t"); }, "CMQTTClientWrapper::unsubscribe",
         "Failed to unsubscribe, return code -3", "Quorvane_unsubscribe", "unsubscribe failed, rc = -3."},
        {"publish", [] { return Quorvane_publish("/t", 1, kPayload, 1); }, "CMQTTClientWrapper::publish",
         "Failed to publish message, return code -3", "Quorvane_publish", "publish failed, rc = -3"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.fnCall(), QUORVANE_E_MQTT_BASE + 3) << c.szName;
        EXPECT_TRUE(Log().Has("ERROR", c.szWrapperFunction, c.strWrapperLine)) << c.szName << "\n" << Log().Dump();
        EXPECT_TRUE(Log().Has("ERROR", c.szExportFunction, c.strExportLine)) << c.szName << "\n" << Log().Dump();
    }

    // The MQTT library accepts disconnecting a client that is not connected.
    EXPECT_EQ(Quorvane_disconnect(), QUORVANE_OK);
    EXPECT_EQ(ConnectionByte(), 1);
    EXPECT_EQ(Quorvane_disconnect_ex(), QUORVANE_OK);
    EXPECT_EQ(ConnectionByte(), -1);
}

TEST_F(MqttBrokerLifecycle, StateTableOverTcp) {
    SetRegistration(broker->PlainUri());
    AppCallbacks app;
    // Declared after app, so it is destroyed first, while the object the callbacks point to still
    // exists.
    ChannelGuard channel;

    // none -> created -> connected -> created -> connected -> none
    struct Step {
        const char* szName;
        std::function<int32_t()> fnCall;
        int32_t nExpected;
        int nConnectionByte;  // -1: no client
    };
    // The order matters, since each step starts from the state the one before left. The first step
    // calls nothing and checks the starting state. "connect again" shows that a disconnected
    // client can be reused, and after "create again" no callbacks are set before connecting.
    const std::vector<Step> steps = {
        {"initially", [] { return QUORVANE_OK; }, QUORVANE_OK, -1},
        {"create", [] { return Quorvane_create(); }, QUORVANE_OK, 1},
        {"setCallbacks",
         [&] { return Quorvane_setCallbacks(&app, &AppCallbacks::OnConnectionLost, &AppCallbacks::OnMessage); },
         QUORVANE_OK, 1},
        {"connect", [] { return Quorvane_connect(); }, QUORVANE_OK, 0},
        {"disconnect", [] { return Quorvane_disconnect(); }, QUORVANE_OK, 1},
        {"connect again", [] { return Quorvane_connect(); }, QUORVANE_OK, 0},
        {"destroy while connected", [] { return Quorvane_destroy(); }, QUORVANE_OK, -1},
        {"create again", [] { return Quorvane_create(); }, QUORVANE_OK, 1},
        {"connect without callbacks", [] { return Quorvane_connect(); }, QUORVANE_OK, 0},
        {"disconnect_ex", [] { return Quorvane_disconnect_ex(); }, QUORVANE_OK, -1},
    };
    // EXPECT rather than ASSERT, so a failing step does not hide the later ones. A step that
    // leaves the wrong state can therefore make the following ones fail too, and the first failure
    // is the one to look at.
    for (const Step& step : steps) {
        EXPECT_EQ(step.fnCall(), step.nExpected) << step.szName << "\n" << broker->Output();
        EXPECT_EQ(ConnectionByte(), step.nConnectionByte) << step.szName;
    }
    EXPECT_EQ(app.ConnectionLostCount(), 0) << "an orderly disconnection is no loss";
}

TEST_F(MqttBrokerLifecycle, ConnectLogsItsOptionsAndNeverTheSecret) {
    SetRegistration(broker->PlainUri());
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK) << broker->Output();
    EXPECT_TRUE(Log().Has("INFO", "CMQTTClientWrapper::connect",
                          "Connecting, keepAliveInterval = 60, reliable = 0, cleansession = 0, connectTimeout = 20, "
                          "retryInterval = 0"))
        << Log().Dump();
    EXPECT_TRUE(Log().Has("INFO", "CMQTTClientWrapper::connect", "Connected"));
    EXPECT_FALSE(Log().AnyLineContains(kTestAppSecret));
}

TEST_F(MqttBrokerLifecycle, SecondCreateReleasesTheEarlierClient) {
    SetRegistration(broker->PlainUri(), "qv-first-client");
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK);
    // A second identifier lets the broker's output tell the two clients apart. It also rules out
    // the broker closing the first connection because another client took over its identifier.
    UpdateSdkContext([](SdkContext& context) { context.strClientId = "qv-second-client"; });
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    // If the earlier, connected client were still in place this would be 0.
    EXPECT_EQ(ConnectionByte(), 1) << "the new client is not connected yet";

    // The first client's connection is closed by its destruction.
    EXPECT_TRUE(broker->WaitForOutput(
        {"Client qv-first-client disconnected", "Client qv-first-client closed its connection"}))
        << broker->Output();
    ASSERT_EQ(Quorvane_connect(), QUORVANE_OK);
    EXPECT_EQ(ConnectionByte(), 0);
}

TEST_F(MqttBrokerLifecycle, ConnectsOverTlsWithTheTestCa) {
    SetRegistration(broker->TlsUri());
    // A record holding null callbacks is accepted. What connect_ex refuses is a null pointer to
    // the record.
    ClientCallbacks callbacks{nullptr, nullptr, nullptr};
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << Log().Dump() << broker->Output();
    EXPECT_EQ(ConnectionByte(), 0);
    EXPECT_EQ(Quorvane_disconnect_ex(), QUORVANE_OK);
    EXPECT_EQ(ConnectionByte(), -1);
}

// Refusals: the code, the two ERROR lines with the MQTT library's code, and (through
// connect_ex) no client left behind.
struct RefusalCase {
    const char* szName;
    std::function<std::string(const MosquittoBroker&)> fnUri;
    const char* szSecret;
    bool bTestCa;       // QUORVANE_CA_BUNDLE at the test CA, or the system store
    // What MQTTClient_connect returns, by the MQTT library's documentation: the CONNACK code of
    // a broker's refusal (1 to 5), or MQTTCLIENT_FAILURE when no CONNACK came (the socket or
    // the TLS handshake failed).
    int nLibraryCode;
    int32_t nExpected;     // what Quorvane_connect returns: 20000 + |nLibraryCode|, written out
    const char* szReason;  // what the reason line names
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.szName; }

class MqttRefusal : public MqttLifecycle, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(MqttRefusal, ConnectIsRefused) {
    const RefusalCase& c = GetParam();
    if (c.bTestCa) UseTestCaBundle();
    else unsetenv("QUORVANE_CA_BUNDLE");
    MosquittoBroker broker;
    SetRegistration(c.fnUri(broker), "qv-test-client", kTestAppKey, c.szSecret);

    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    const int32_t nCode = Quorvane_connect();
    const std::string strLibraryCode = std::to_string(c.nLibraryCode);
    EXPECT_EQ(nCode, c.nExpected);
    EXPECT_TRUE(Log().Has("ERROR", "CMQTTClientWrapper::connect", "Failed to connect, rc = " + strLibraryCode))
        << Log().Dump();
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_connect", "connect failed, rc = " + strLibraryCode)) << Log().Dump();
    // The second line says why, in the MQTT library's or OpenSSL's words.
    size_t nReasonLines = 0;
    for (const LogLine& line : Log().Lines()) {
        if (line.strSeverity == "ERROR" && line.strFunction == "CMQTTClientWrapper::connect" &&
            line.strMessage.rfind("Failed to connect, reason: ", 0) == 0) {
            ++nReasonLines;
            EXPECT_NE(line.strMessage.find(c.szReason), std::string::npos) << line.strMessage;
        }
    }
    EXPECT_EQ(nReasonLines, 1u) << Log().Dump();
    EXPECT_EQ(ConnectionByte(), 1);
    Quorvane_destroy();

    // The same through connect_ex: its own line, and the client is gone.
    AppCallbacks app;
    ChannelGuard channel;
    ClientCallbacks callbacks = app.Record();
    EXPECT_EQ(Quorvane_connect_ex(&callbacks), c.nExpected);
    EXPECT_TRUE(Log().Has("ERROR", "Quorvane_connect_ex", "Quorvane Connect Failed! rc = " + std::to_string(c.nExpected)))
        << Log().Dump();
    EXPECT_EQ(ConnectionByte(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Broker, MqttRefusal,
    ::testing::Values(
        // mosquitto 2 answers a wrong password with CONNACK 5, not authorised.
        RefusalCase{"WrongPasswordTcp", [](const MosquittoBroker& b) { return b.PlainUri(); }, "wrong-secret", true, 5,
                    20005, "not authorised"},
        RefusalCase{"WrongPasswordTls", [](const MosquittoBroker& b) { return b.TlsUri(); }, "wrong-secret", true, 5,
                    20005, "not authorised"},
        // A certificate of the trusted CA, but for another host.
        RefusalCase{"CertificateForAnotherHost", [](const MosquittoBroker& b) { return b.OtherHostTlsUri(); },
                    kTestAppSecret, true, MQTTCLIENT_FAILURE, 20001,
                    "the broker's certificate does not match host name 127.0.0.1: X509_check_host for hostname "
                    "127.0.0.1 failed"},
        // The test CA is not in the system store.
        RefusalCase{"UntrustedCa", [](const MosquittoBroker& b) { return b.TlsUri(); }, kTestAppSecret, false,
                    MQTTCLIENT_FAILURE, 20001, "certificate verify failed"},
        // TLS spoken to the plain listener.
        RefusalCase{"TlsAgainstPlainPort",
                    [](const MosquittoBroker& b) { return "ssl://127.0.0.1:" + std::to_string(b.PlainPort()); },
                    kTestAppSecret, true, MQTTCLIENT_FAILURE, 20001, "in SSL_connect"},
        // Nothing listening.
        RefusalCase{"NoBroker", [](const MosquittoBroker&) { return "tcp://127.0.0.1:1"; }, kTestAppSecret, true,
                    MQTTCLIENT_FAILURE, 20001, "Connection refused"}),
    [](const ::testing::TestParamInfo<RefusalCase>& paramInfo) { return std::string(paramInfo.param.szName); });

TEST_F(MqttLifecycle, SilentBrokerFailsAfterTheConnectTimeOutAndSaysSo) {
    FakeBroker silent(false);  // accepts the connection, never answers CONNECT
    SetRegistration(silent.Uri());
    ASSERT_EQ(Quorvane_create(), QUORVANE_OK);
    // Taken after the create, so the measured time is that of the connect alone.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Quorvane_connect(), QUORVANE_E_MQTT_BASE + 1);
    // One second below the 20 s connect time-out, to allow for rounding. It proves that the call
    // really waited and did not fail at once; there is no upper bound.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(19));
    EXPECT_TRUE(Log().Has("ERROR", "CMQTTClientWrapper::connect",
                          "Failed to connect, reason: no answer from the broker within 20 s"))
        << Log().Dump();
    Quorvane_destroy();
}
