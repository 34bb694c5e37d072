// The local push platform (tools/quorvane-platform) driven through the library itself, so
// that the library and the emulator are known to agree on paths, form bodies, credentials
// and answers; plus the requests the library never sends (malformed ones) and the
// operator's pushes, which must arrive in the library's message callback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/json.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FakeBroker.h"
#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "SdkContext.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "TestProcess.h"
#include "quorvane.h"

namespace {

using quorvane_test::kTestAppKey;
using quorvane_test::kTestAppSecret;
using quorvane_test::ReadFile;
using quorvane_test::TestPki;

// The emulator runs from the build tree, so the tool has to be built there before these tests
// start. QUORVANE_BINARY_DIR comes in at compile time.
const std::string kEmulator = std::string(QUORVANE_BINARY_DIR) + "/tools/quorvane-platform";
// The second app shows that state and secrets are kept per app. The appKey mismatch case in
// MalformedRequestsGetAClearNonOkStatus writes "otherapp" out literally, so a new value here must
// be carried there too.
constexpr const char* kOtherAppKey = "otherapp";
constexpr const char* kOtherAppSecret = "othersecret";

// Runs the emulator with "--port-file" and the arguments given; its output and the port
// file go to a directory of its own.
class EmulatorProcess {
public:
    // Returns as soon as the process is spawned, with no wait for it to listen: call WaitForPort
    // before sending anything, or WaitForExitStatus when the arguments should make it quit.
    explicit EmulatorProcess(const std::vector<std::string>& vecArgs)
        : tempDir("quorvane-emulator"), strDir(tempDir.Path()), strOutput(strDir + "/output.log") {
        std::vector<std::string> vecFull = {kEmulator, "--port-file", PortFile()};
        vecFull.insert(vecFull.end(), vecArgs.begin(), vecArgs.end());
        nPid = quorvane_test::Spawn(vecFull, strOutput);
    }
    // nPid is -1 once Stop or WaitForExitStatus has seen the process end. The test keeps such a
    // pid from being used again, since a signal sent to -1 goes to every process the user may
    // signal.
    ~EmulatorProcess() {
        if (nPid > 0) Stop();
    }
    // A copy would hold the same pid and directory, and both destructors would try to end the one
    // process.
    EmulatorProcess(const EmulatorProcess&) = delete;
    EmulatorProcess& operator=(const EmulatorProcess&) = delete;

    std::string PortFile() const { return strDir + "/port"; }
    std::string Output() const { return ReadFile(strOutput); }

    // The port from the port file, once written (up to 10 s); 0 when it never is.
    int WaitForPort() const {
        // Declared outside the lambda so that the text of the last read is still there to convert
        // after the wait. std::stoi throws on text that does not start with a number, so only the
        // empty case is turned into 0.
        std::string strPort;
        quorvane_test::WaitUntil(
            [this, &strPort] {
                strPort = ReadFile(PortFile());
                return !strPort.empty() || ::kill(nPid, 0) != 0;
            },
            std::chrono::seconds(10));
        return strPort.empty() ? 0 : std::stoi(strPort);
    }

    // Ends the process (SIGTERM, bounded wait, SIGKILL) and returns its wait status.
    int Stop() {
        const int nStatus = quorvane_test::EndProcess(nPid);
        // Tells the destructor that nothing is left to end. The status returned is the raw one
        // from wait, so callers decode it with WIFEXITED and WEXITSTATUS.
        nPid = -1;
        return nStatus;
    }

    // Waits (bounded) for the process to end by itself; the exit status, or -1.
    int WaitForExitStatus() {
        int nStatus = 0;
        // On a timeout nPid stays set, so the destructor still ends a process that would not quit.
        if (!quorvane_test::WaitForExit(nPid, std::chrono::seconds(10), &nStatus)) return -1;
        nPid = -1;
        // Death by a signal gives -1 as well, which cannot be confused with an exit status, as
        // those run from 0 to 255.
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
    }

private:
    quorvane_test::TempDir tempDir;  // removed once the destructor has ended the process
    // Members are initialised in the order declared here: strDir needs tempDir, and strOutput
    // needs strDir. Moving one would build a path from an object that does not exist yet.
    const std::string strDir;
    const std::string strOutput;
    pid_t nPid = -1;
};

// A broker, and the emulator serving HTTPS with the test PKI for the test app and a second
// app, publishing pushes to the broker as the test app's broker user.
class PlatformEmulator : public ::testing::Test {
protected:
    void SetUp() override {
        quorvane_test::LogCapture::Instance();
        quorvane_test::UseTestCaBundle();
        const TestPki& pki = TestPki::Instance();
        // The broker must be up before the emulator starts, because its URI goes on the emulator's
        // command line.
        broker = std::make_unique<quorvane_test::MosquittoBroker>();
        // Port 0 lets the system choose a free port, which comes back through the port file, so
        // parallel runs do not collide on a fixed number.
        emulator = std::make_unique<EmulatorProcess>(std::vector<std::string>{
            "--port", "0", "--cert", pki.strServerCert, "--key", pki.strServerKey,
            "--app", std::string(kTestAppKey) + ":" + kTestAppSecret,
            "--app", std::string(kOtherAppKey) + ":" + kOtherAppSecret,
            "--broker-uri", broker->TlsUri(), "--broker-user", kTestAppKey,
            "--broker-password", kTestAppSecret, "--broker-ca", pki.strCaCert});
        nPort = emulator->WaitForPort();
        // A fatal failure here skips the test body, but TearDown still runs; it can read the
        // emulator's output because the pointer is set by now.
        ASSERT_GT(nPort, 0) << emulator->Output();
        strBaseUrl = "https://127.0.0.1:" + std::to_string(nPort);
        // One emulator answers for both base URLs, so the same text is passed twice.
        ASSERT_EQ(Quorvane_init_ex(strBaseUrl.c_str(), strBaseUrl.c_str()), QUORVANE_OK);
    }

    // The library is shut down while the emulator and the broker are still running, since the
    // fixture's members are destroyed only after TearDown. The output is printed for failed tests
    // only.
    void TearDown() override {
        Quorvane_disconnect_ex();
        Quorvane_finish();
        if (HasFailure()) std::cerr << "emulator output:\n" << emulator->Output();
    }

    // Makes a fresh client for each call, so no credentials or connection carry over from one
    // request to the next. Port 0 stands for the fixture's own emulator.
    std::unique_ptr<httplib::SSLClient> Client(int nPortTo = 0) const {
        auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", nPortTo != 0 ? nPortTo : nPort);
        client->set_ca_cert_path(TestPki::Instance().strCaCert.c_str());
        // The server must present a certificate that chains to the test CA; otherwise the request
        // gives no result, which Push reports as 0.
        client->enable_server_certificate_verification(true);
        client->set_connection_timeout(5);
        // Must stay above the time the emulator waits for a broker's acknowledgement.
        // PushThatTheBrokerNeverAcknowledgesIsNotSentTwice allows its answer up to 15 s, and a
        // shorter timeout here would turn that 504 into a 0.
        client->set_read_timeout(20);
        return client;
    }

    // The operator's push; returns the HTTP status (0 when no answer came). nPortTo: another
    // emulator's port.
    int Push(const std::string& strQuery, const std::string& strPayload, std::string* pBody = nullptr,
             int nPortTo = 0) const {
        // strQuery goes into the URL as it is, so callers must pass text that needs no escaping.
        // The payload is the raw request body and may hold any bytes.
        auto result =
            Client(nPortTo)->Post(("/admin/push?" + strQuery).c_str(), strPayload, "application/octet-stream");
        // With no answer *pBody is left as the caller had it.
        if (!result) return 0;
        if (pBody != nullptr) *pBody = result->body;
        return result->status;
    }

    // Calls one of the library's getters that hand out a buffer, copies the text and releases the
    // buffer. The code goes to *pnCode so that a test can check it apart from the text.
    static std::string TakeText(int32_t (*fnGet)(char**, int32_t*), int32_t* pnCode) {
        char* pText = nullptr;
        int32_t nLen = -1;
        *pnCode = fnGet(&pText, &nLen);
        // A visible marker rather than "", because the empty text is a valid alias or tag list and
        // a failed call would otherwise pass for one.
        if (*pnCode != QUORVANE_OK) return "<failed>";
        // The length reported by the library decides the size, not a terminating zero. It starts
        // at -1, so a getter that succeeds without setting it does not pass for an empty text.
        std::string strText(pText, static_cast<size_t>(nLen));
        Quorvane_free(pText);
        return strText;
    }

    // Uses EXPECT because ASSERT returns without a value and so only works in void functions.
    // After a failure the test goes on with an empty ticket, its failure already recorded.
    static std::string Grant(const char* szSession, const char* szUser) {
        char* pTicket = nullptr;
        int32_t nLen = -1;
        const int32_t nCode = Quorvane_grantPrivate(szSession, szUser, &pTicket, &nLen);
        EXPECT_EQ(nCode, QUORVANE_OK);
        if (nCode != QUORVANE_OK) return "";
        std::string strTicket(pTicket, static_cast<size_t>(nLen));
        Quorvane_free(pTicket);
        return strTicket;
    }

    // Declared before the emulator so that it is destroyed after it: the emulator never loses its
    // broker while it is still running.
    std::unique_ptr<quorvane_test::MosquittoBroker> broker;
    std::unique_ptr<EmulatorProcess> emulator;
    int nPort = 0;
    std::string strBaseUrl;
};

}  // namespace

TEST_F(PlatformEmulator, RegistrationGivesAStableClientIdPerAppAndTheBrokerUri) {
    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK);
    // Copied now, because the registrations below write the client id in the context again.
    const std::string strFirst = GetSdkContext().strClientId;
    EXPECT_FALSE(strFirst.empty());
    EXPECT_EQ(GetSdkContext().strServerURI, broker->TlsUri());

    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK);
    EXPECT_EQ(GetSdkContext().strClientId, strFirst);

    ASSERT_EQ(Quorvane_register(kOtherAppKey, kOtherAppSecret), QUORVANE_OK);
    EXPECT_NE(GetSdkContext().strClientId, strFirst);
    EXPECT_EQ(GetSdkContext().strServerURI, broker->TlsUri());
}

// The text must survive escaping by the library and unescaping by the platform. Sent raw,
// "a&b=c+d%25e" would break at '&', its '+' would read as a space and its "%25" would shrink to
// "%". In the UTF-8 texts the literal is split before the last "e", since that letter is a hex
// digit and would extend the \x9f escape.
TEST_F(PlatformEmulator, AliasAndTagsRoundTripWhateverBytesTheyHold) {
    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK);
    // The bytes the form encoding escapes, spaces, UTF-8, and the empty text.
    const std::vector<std::string> vecAliases = {"plain", "two words", "a&b=c+d%25e", "%", "=&+",
                                                 "Gr\xc3\xbc\xc3\x9f" "e", ""};
    for (const std::string& strAlias : vecAliases) {
        SCOPED_TRACE("alias \"" + strAlias + "\"");
        ASSERT_EQ(Quorvane_setAlias(strAlias.c_str()), QUORVANE_OK);
        int32_t nCode = 0;
        EXPECT_EQ(TakeText(Quorvane_getAlias, &nCode), strAlias);
        EXPECT_EQ(nCode, QUORVANE_OK);
    }
    // The platform keeps the pieces between commas; the library joins them again.
    const std::vector<std::string> vecTags = {"a,b", "one", "", "a&b,c=d,+,%", ",x,", "x y,Gr\xc3\xbc\xc3\x9f" "e"};
    // Empty pieces count: ",x," splits into "", "x" and "", and joins to ",x," again. Dropping the
    // empty ones would give back "x".
    for (const std::string& strTags : vecTags) {
        SCOPED_TRACE("tags \"" + strTags + "\"");
        ASSERT_EQ(Quorvane_setTags(strTags.c_str()), QUORVANE_OK);
        int32_t nCode = 0;
        EXPECT_EQ(TakeText(Quorvane_getTags, &nCode), strTags);
        EXPECT_EQ(nCode, QUORVANE_OK);
    }
}

TEST_F(PlatformEmulator, AliasBelongsToOneClientAndOutlivesAReRegistration) {
    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK);
    ASSERT_EQ(Quorvane_setAlias("first"), QUORVANE_OK);
    // Registering the other app makes its client the current one in the library, so the next
    // getAlias asks about that client.
    ASSERT_EQ(Quorvane_register(kOtherAppKey, kOtherAppSecret), QUORVANE_OK);
    int32_t nCode = 0;
    // The code needs no check of its own, since a failed call gives "<failed>" and not the empty
    // text.
    EXPECT_EQ(TakeText(Quorvane_getAlias, &nCode), "");
    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK);
    EXPECT_EQ(TakeText(Quorvane_getAlias, &nCode), "first");
}

// The library reports an HTTP refusal as QUORVANE_E_PLATFORM_STATUS_BASE plus the status. The case
// with another app's secret shows that a secret must belong to the key it comes with, not merely
// be known to the platform.
TEST_F(PlatformEmulator, WrongCredentialsGetStatus401) {
    const struct {
        const char* szCase;
        const char* szKey;
        const char* szSecret;
        const char* szMessage;
    } cases[] = {
        {"wrong secret", kTestAppKey, "not-the-secret", "wrong app secret"},
        {"another app's secret", kTestAppKey, kOtherAppSecret, "wrong app secret"},
        {"unknown app key", "nobody", kTestAppSecret, "unknown app key"},
        {"empty key and secret", "", "", "unknown app key"},
    };
    quorvane_test::LogCapture& log = quorvane_test::LogCapture::Instance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        // Marked anew for each case: two cases expect the same "wrong app secret", and a line left
        // by the first would otherwise satisfy the second.
        const size_t nMark = log.Mark();
        EXPECT_EQ(Quorvane_register(c.szKey, c.szSecret), QUORVANE_E_PLATFORM_STATUS_BASE + 401);
        EXPECT_TRUE(GetSdkContext().strClientId.empty());
        // The platform's message reaches the library's log line.
        bool bFound = false;
        for (const auto& line : log.LinesSince(nMark))
            bFound = bFound || line.strMessage.find(c.szMessage) != std::string::npos;
        EXPECT_TRUE(bFound) << log.Dump();
    }
}

TEST_F(PlatformEmulator, CallsForAnUnknownClientGetStatus404) {
    // Registering first puts valid credentials in the context. Only the client id is then
    // replaced, so the 404 answers are about the client and cannot come from a refused login.
    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK);
    UpdateSdkContext([](SdkContext& context) { context.strClientId = "qvnotregistered"; });  // as after a restart of the platform
    const int32_t n404 = QUORVANE_E_PLATFORM_STATUS_BASE + 404;
    int32_t nCode = 0;
    EXPECT_EQ(Quorvane_setAlias("x"), n404);
    // The text is ignored here; only the code the getter returned matters.
    TakeText(Quorvane_getAlias, &nCode);
    EXPECT_EQ(nCode, n404);
    EXPECT_EQ(Quorvane_setTags("x"), n404);
    TakeText(Quorvane_getTags, &nCode);
    EXPECT_EQ(nCode, n404);
    char* pTicket = nullptr;
    int32_t nLen = 0;
    EXPECT_EQ(Quorvane_grantPrivate("s", "u", &pTicket, &nLen), n404);
    EXPECT_EQ(Quorvane_revokePrivate("s", "u"), n404);
}

// The space and the '&' in the names also put the form escaping of grant and revoke to the test.
// No client is connected, so the pushes are judged by their HTTP status, not by a delivery.
TEST_F(PlatformEmulator, GrantGivesOneTicketPerSessionAndUserUntilRevoked) {
    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK);
    const std::string strTicket = Grant("session 1", "user&1");
    ASSERT_EQ(strTicket.size(), 32u);
    EXPECT_EQ(strTicket.find_first_not_of("0123456789abcdef"), std::string::npos) << strTicket;
    // Granting again for the same session and user gives back the ticket already issued.
    EXPECT_EQ(Grant("session 1", "user&1"), strTicket);
    const std::string strOther = Grant("session 1", "user 2");
    EXPECT_NE(strOther, strTicket);

    EXPECT_EQ(Quorvane_revokePrivate("session 1", "user&1"), QUORVANE_OK);
    // Revoking something never granted succeeds, so a caller may repeat a revoke without harm.
    EXPECT_EQ(Quorvane_revokePrivate("never", "granted"), QUORVANE_OK);
    // The revoked ticket is no longer a target, while the other user's ticket in the same session
    // still is.
    EXPECT_EQ(Push(std::string("appKey=") + kTestAppKey + "&ticket=" + strTicket, "late"), 404);
    EXPECT_EQ(Push(std::string("appKey=") + kTestAppKey + "&ticket=" + strOther, "still granted"), 200);
    // A grant after a revoke issues a new ticket, so the old one does not come back to life.
    EXPECT_NE(Grant("session 1", "user&1"), strTicket);
}

TEST_F(PlatformEmulator, PushesArriveInTheMessageCallback) {
    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK);
    quorvane_test::AppCallbacks app;
    quorvane_test::ChannelGuard channel;  // ends the channel before app goes
    const ClientCallbacks callbacks = app.Record();
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);
    const std::string strTicket = Grant("s", "u");
    ASSERT_EQ(Quorvane_subscribePrivate(strTicket.c_str()), QUORVANE_OK);

    // The length is explicit because the text holds a zero byte: 6 bytes, the zero and 7 more make
    // 14. Built from the literal alone, the string would stop after "to all".
    const std::string strPublic("to all\0of them", 14);  // the payload goes byte for byte
    std::string strAnswer;
    ASSERT_EQ(Push(std::string("appKey=") + kTestAppKey + "&public=1", strPublic, &strAnswer), 200) << strAnswer;
    // Waiting for the first message before sending the second fixes their order, which the checks
    // by index below depend on.
    ASSERT_TRUE(app.messages.WaitForCount(1));
    ASSERT_EQ(Push(std::string("appKey=") + kTestAppKey + "&ticket=" + strTicket + "&qos=2", "to you"), 200);
    ASSERT_TRUE(app.messages.WaitForCount(2));

    const auto vecMessages = app.messages.Messages();
    EXPECT_EQ(vecMessages[0].strTopic, std::string("/") + kTestAppKey + "/5");
    EXPECT_EQ(vecMessages[0].strPayload, strPublic);
    // The first push named no qos and is expected at 1. A subscriber gets the lower of the QoS
    // published and the QoS subscribed, so the 2 expected below needs both the push and the
    // private subscription at QoS 2.
    EXPECT_EQ(vecMessages[0].nQos, 1);
    EXPECT_EQ(vecMessages[1].strTopic, std::string("/") + kTestAppKey + "/ticket/" + strTicket);
    EXPECT_EQ(vecMessages[1].strPayload, "to you");
    EXPECT_EQ(vecMessages[1].nQos, 2);
}

TEST_F(PlatformEmulator, MalformedRequestsGetAClearNonOkStatus) {
    const std::string strKey = kTestAppKey;
    // A complete, valid registration body, which several cases spoil in just one way. With "%41"
    // added the version ends in a well-formed escape for 'A', a letter that needs none, and that
    // alone must give 400.
    const std::string strRegister = "appKey=" + strKey + "&clientType=5&mac=m&token=t&version=v1.3.0";
    const struct {
        const char* szCase;
        const char* szMethod;
        std::string strPath;
        std::string strSecret;  // empty: no Authorization header
        std::string strBody;
        int nStatus;
    } cases[] = {
        {"no credentials", "POST", "/v1/getClientId", "", strRegister, 401},
        {"wrong secret", "POST", "/v1/getClientId", "wrong", strRegister, 401},
        {"missing field", "POST", "/v1/getClientId", kTestAppSecret, "appKey=" + strKey + "&token=t", 400},
        {"field without =", "POST", "/v1/getClientId", kTestAppSecret, strRegister + "&stray", 400},
        {"escape the library never writes", "POST", "/v1/getClientId", kTestAppSecret, strRegister + "%41", 400},
        {"field given twice", "POST", "/v1/getClientId", kTestAppSecret, strRegister + "&mac=n", 400},
        {"clientType not a number", "POST", "/api/push/stop", kTestAppSecret,
         "appKey=" + strKey + "&clientId=c&clientType=five&sessionId=s&username=u", 400},
        {"appKey other than the credentials'", "POST", "/v1/getClientId", kTestAppSecret,
         "appKey=otherapp&clientType=5&mac=m&token=t&version=v1.3.0", 403},
        {"unknown endpoint", "POST", "/v1/callback", kTestAppSecret, strRegister, 404},
        {"GET instead of POST", "GET", "/v1/getClientId", kTestAppSecret, "", 405},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        auto client = Client();
        // The user name is the test app's key in every case with a secret, so a body naming
        // another app reaches the 403 check with valid credentials.
        if (!c.strSecret.empty()) client->set_basic_auth(kTestAppKey, c.strSecret.c_str());
        auto result = std::string(c.szMethod) == "GET"
                          ? client->Get(c.strPath.c_str())
                          : client->Post(c.strPath.c_str(), c.strBody, "application/x-www-form-urlencoded");
        // Fatal, because the lines below read the answer through result.
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, c.nStatus);
        Json::Value jv;
        std::istringstream in(result->body);
        ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &jv, nullptr)) << result->body;
        // The status is given twice, in the HTTP answer and in the JSON body, and the two must
        // agree.
        EXPECT_EQ(jv["status"].asInt(), c.nStatus) << result->body;
        ASSERT_TRUE(jv["message"].isString()) << result->body;
        EXPECT_FALSE(jv["message"].asString().empty());
    }
}

// The last case is the valid one, showing that the refusals above it come from what each query
// lacks or gets wrong. The ticket never granted has 16 characters where granted ones have 32, so
// it cannot match a real one by chance.
TEST_F(PlatformEmulator, OperatorPushesAreChecked) {
    const std::string strKey = kTestAppKey;
    const struct {
        const char* szCase;
        std::string strQuery;
        int nStatus;
    } cases[] = {
        {"no app key", "public=1", 400},
        {"unknown app", "appKey=nobody&public=1", 404},
        {"no target", "appKey=" + strKey, 400},
        {"two targets", "appKey=" + strKey + "&public=1&ticket=t", 400},
        {"QoS 0", "appKey=" + strKey + "&public=1&qos=0", 400},
        {"ticket never granted", "appKey=" + strKey + "&ticket=0123456789abcdef", 404},
        {"public, QoS 2", "appKey=" + strKey + "&public=1&qos=2", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        std::string strBody;
        EXPECT_EQ(Push(c.strQuery, "payload", &strBody), c.nStatus) << strBody;
    }
}

TEST(PlatformEmulatorPlainHttp, ServesTheLibraryWithoutTls) {
    setenv("QUORVANE_ALLOW_HTTP", "1", 1);  // the library refuses http:// base URLs otherwise
    // No broker runs in this test. The URI is only handed back by the registration, and nothing
    // connects to it.
    EmulatorProcess emulator({"--plain-http", "--port", "0", "--app", std::string(kTestAppKey) + ":" + kTestAppSecret,
                              "--broker-uri", "tcp://127.0.0.1:1883"});
    const int nPort = emulator.WaitForPort();
    ASSERT_GT(nPort, 0) << emulator.Output();
    const std::string strUrl = "http://127.0.0.1:" + std::to_string(nPort);
    ASSERT_EQ(Quorvane_init_ex(strUrl.c_str(), strUrl.c_str()), QUORVANE_OK);
    EXPECT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK);
    EXPECT_EQ(GetSdkContext().strServerURI, "tcp://127.0.0.1:1883");
    EXPECT_EQ(Quorvane_setTags("a,b"), QUORVANE_OK);
    Quorvane_finish();
    // A line is written once its answer has gone out, so stop first: the server finishes
    // what is in progress before it exits.
    const int nStatus = emulator.Stop();
    // An exit status of 0 shows that the emulator handled SIGTERM and shut down by itself; a
    // process killed by a signal fails the WIFEXITED half.
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus;
    // One log line per request, credentials not among them.
    const std::string strOutput = emulator.Output();
    EXPECT_NE(strOutput.find("POST /v1/getClientId -> 200"), std::string::npos) << strOutput;
    EXPECT_NE(strOutput.find("POST /v1/setTags -> 200"), std::string::npos) << strOutput;
    EXPECT_EQ(strOutput.find(kTestAppSecret), std::string::npos) << strOutput;
    EXPECT_NE(strOutput.find("clients need QUORVANE_ALLOW_HTTP=1"), std::string::npos) << strOutput;
}

// The settings for many clients at once: the listen backlog the kernel reports for the
// listening socket (ss shows it as Send-Q), the worker count, and the open-file limit
// raised to the hard limit.
TEST(PlatformEmulatorUnderLoad, ListensWithTheBacklogAndLimitsItWasGiven) {
    // The values are unlike ones a default would have, so finding them shows that the options took
    // effect. The kernel caps a listen backlog at net.core.somaxconn, so 777 can be seen only
    // where that limit is at least as high.
    EmulatorProcess emulator({"--plain-http", "--port", "0", "--workers", "3", "--backlog", "777", "--app",
                              std::string(kTestAppKey) + ":" + kTestAppSecret, "--broker-uri", "tcp://127.0.0.1:1"});
    const int nPort = emulator.WaitForPort();
    ASSERT_GT(nPort, 0) << emulator.Output();
    // The port file alone does not show that the line with the settings has been written, so the
    // output is polled until it appears.
    ASSERT_TRUE(quorvane_test::WaitUntil(
        [&emulator] { return emulator.Output().find("listening on") != std::string::npos; }, std::chrono::seconds(10)));
    const std::string strOutput = emulator.Output();
    EXPECT_NE(strOutput.find("3 workers, backlog 777"), std::string::npos) << strOutput;
    struct rlimit limit {};
    // A child inherits its limits, so the hard limit of this process is the one the emulator
    // started with.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max != RLIM_INFINITY) {
        // The newline belongs to the text searched for: without it a limit of 4096 would also be
        // found in "40960".
        EXPECT_NE(strOutput.find("open-file limit " + std::to_string(limit.rlim_max) + "\n"), std::string::npos)
            << strOutput;
    }

    // Asks for listening TCP sockets, numeric and without a header, on this port only. Error
    // output is dropped, so a missing ss leaves strSs empty and leads to the skip below.
    const std::string strCommand = "ss -ltnH 'sport = :" + std::to_string(nPort) + "' 2>/dev/null";
    std::string strSs;
    if (FILE* pPipe = popen(strCommand.c_str(), "r")) {
        char szBuffer[512];
        while (fgets(szBuffer, sizeof(szBuffer), pPipe) != nullptr) strSs += szBuffer;
        pclose(pPipe);
    }
    // Comes after the checks on the output, so those still count on a machine without ss.
    if (strSs.empty()) GTEST_SKIP() << "ss (iproute2) is not available to read the backlog";
    // State, Recv-Q (connections waiting), Send-Q (the backlog), local address.
    std::istringstream in(strSs);
    // The columns are separated by blanks, so a line such as "LISTEN 0 777 ..." puts "777" in the
    // third variable.
    std::string strState, strWaiting, strBacklog;
    in >> strState >> strWaiting >> strBacklog;
    EXPECT_EQ(strBacklog, "777") << strSs;
}

// Each case expects the exit status and a part of the output that names the problem, with 2 for
// every bad setting. The port 70000 is a number but lies above 65535, the highest port.
TEST(PlatformEmulatorCommandLine, HelpAndBadSettings) {
    const std::string strApp = std::string(kTestAppKey) + ":" + kTestAppSecret;
    const struct {
        const char* szCase;
        std::vector<std::string> vecArgs;
        int nExit;
        const char* szOutput;
    } cases[] = {
        {"help", {"--help"}, 0, "in memory"},
        {"help on plain HTTP", {"--help"}, 0, "QUORVANE_ALLOW_HTTP=1"},
        {"no app", {"--plain-http", "--broker-uri", "tcp://127.0.0.1:1"}, 2, "--app"},
        {"app without secret", {"--plain-http", "--app", "key", "--broker-uri", "tcp://127.0.0.1:1"}, 2, "KEY:SECRET"},
        {"no broker", {"--plain-http", "--app", strApp}, 2, "--broker-uri"},
        {"neither TLS nor plain", {"--app", strApp, "--broker-uri", "tcp://127.0.0.1:1"}, 2, "--plain-http"},
        {"bad port", {"--plain-http", "--port", "70000", "--app", strApp, "--broker-uri", "tcp://1:1"}, 2, "port"},
        {"unknown option", {"--bogus", "1"}, 2, "unknown option"},
        {"no workers", {"--plain-http", "--workers", "0", "--app", strApp, "--broker-uri", "tcp://1:1"}, 2, "worker"},
        {"bad backlog", {"--plain-http", "--backlog", "lots", "--app", strApp, "--broker-uri", "tcp://1:1"}, 2,
         "backlog"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szCase);
        EmulatorProcess emulator(c.vecArgs);
        // If the emulator accepted a bad setting and kept running, this would give -1 after 10 s,
        // and the destructor would then end the process before the next case.
        EXPECT_EQ(emulator.WaitForExitStatus(), c.nExit);
        EXPECT_NE(emulator.Output().find(c.szOutput), std::string::npos) << emulator.Output();
    }
}

// An emulator whose pushes go to a broker of the tests' own making.
class PushingEmulator {
public:
    // Serves HTTPS with the same certificate as the fixture's emulator, so the fixture's Push
    // reaches it when given its port.
    explicit PushingEmulator(const std::string& strBrokerUri)
        : process(std::vector<std::string>{"--port", "0", "--cert", TestPki::Instance().strServerCert, "--key",
                                           TestPki::Instance().strServerKey, "--app",
                                           std::string(kTestAppKey) + ":" + kTestAppSecret, "--broker-uri",
                                           strBrokerUri, "--broker-user", kTestAppKey, "--broker-password",
                                           kTestAppSecret}) {}
    EmulatorProcess process;
};

TEST_F(PlatformEmulator, QoS2PushToABrokerThatAnswersPubAckIsDeliveredOnceAndSaysSo) {
    // Declared before the emulator so that it outlives it. The fixture's own broker and emulator
    // run as well but take no part in these pushes.
    quorvane_test::FakeBroker fake;
    fake.AnswerPublishesWithPubAck(true);  // as RabbitMQ
    PushingEmulator pushing(fake.Uri());
    const int nPushPort = pushing.process.WaitForPort();
    ASSERT_GT(nPushPort, 0) << pushing.process.Output();
    const std::string strQuery = std::string("appKey=") + kTestAppKey + "&public=1&qos=2";
    // The first round meets the PUBACK with an open QoS 2 message; the second shows that the
    // emulator has learned from it and publishes with QoS 1 from the start. Both answers must tell
    // the operator of the lower QoS.
    for (int i = 0; i < 2; ++i) {
        std::string strBody;
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Push(strQuery, "twice?", &strBody, nPushPort), 200) << i << ": " << strBody;
        // Well below the roughly 10 s the emulator waits for an acknowledgement, so the PUBACK
        // must have been taken as the answer and not waited past.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << i;
        EXPECT_NE(strBody.find("with QoS 1"), std::string::npos) << strBody;
        EXPECT_NE(strBody.find("the broker"), std::string::npos) << strBody;
    }
    // Each push reached the broker once; only the first went as QoS 2, and nothing was sent
    // again (the MQTT library would resend the open QoS 2 message).
    ASSERT_TRUE(quorvane_test::WaitUntil([&] { return fake.PublishesReceived() >= 2; }, std::chrono::seconds(5)));
    // A resend would come later than the publishes just counted, so the test gives it time to show
    // up before checking that there was none.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(fake.PublishesReceived(), 2);
    EXPECT_EQ(fake.Qos2PublishesReceived(), 1);
    EXPECT_EQ(fake.DuplicatesReceived(), 0);
}

TEST_F(PlatformEmulator, PushThatTheBrokerNeverAcknowledgesIsNotSentTwice) {
    quorvane_test::FakeBroker fake;  // acknowledges nothing
    PushingEmulator pushing(fake.Uri());
    const int nPushPort = pushing.process.WaitForPort();
    ASSERT_GT(nPushPort, 0) << pushing.process.Output();
    std::string strBody;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Push(std::string("appKey=") + kTestAppKey + "&public=1&qos=1", "once", &strBody, nPushPort), 504)
        << strBody;
    // The lower bound shows that the emulator really waited about 10 s for the broker, with half a
    // second of slack. The upper one stays under the client's 20 s read timeout.
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(9500));
    EXPECT_LT(elapsed, std::chrono::seconds(15));
    // Without an acknowledgement the emulator cannot know whether the message was delivered, and
    // the answer has to say so, since an operator who simply repeats the push might deliver it
    // twice.
    EXPECT_NE(strBody.find("may have arrived"), std::string::npos) << strBody;
    EXPECT_EQ(fake.PublishesReceived(), 1);
}
