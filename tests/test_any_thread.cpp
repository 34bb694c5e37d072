// Every exported function from eight application threads at once, in a random mix, with the
// callbacks calling what they may, while the broker and the platform each restart once: every
// call returns a code its header comment documents, nothing crashes, races or deadlocks, and
// the library works normally afterwards. QUORVANE_STRESS_SECONDS sets how long the threads
// run (default 10: long enough that the channel, which the mix opens and closes many times a
// second, is connected and subscribed for a while; scripts/test-sanitizers runs it longer).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LogCapture.h"
#include "MosquittoBroker.h"
#include "InFlightSettings.h"  // MaxInFlightQos1Setting
#include "MQTTClientManager.h"  // the channel's lock and its clients' holds
#include "MQTTClientWrapper.h"  // kPublishWindowWaitMs
#include "TestProcess.h"
#include "MqttPeer.h"
#include "PlatformServer.h"
#include "SdkContext.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

constexpr int kThreads = 8;
constexpr const char* kTopic = "/stress/topic";
constexpr const char* kEchoTopic = "/stress/echo";  // what the message callback publishes to
const unsigned char kPayload[] = {'s', 't', 'r', 'e', 's', 's'};

int StressSeconds() {
    const char* szValue = std::getenv("QUORVANE_STRESS_SECONDS");
    const int nSeconds = szValue != nullptr ? std::atoi(szValue) : 0;
    return nSeconds > 0 ? nSeconds : 10;
}

// A documented set of result codes: single codes and families (a base plus 1 to 9999).
struct Codes {
    std::set<int32_t> setCodes;
    std::vector<int32_t> vecFamilies;

    bool Allows(int32_t nCode) const {
        if (setCodes.count(nCode) != 0) return true;
        for (const int32_t nBase : vecFamilies) {
            if (nCode > nBase && nCode < nBase + 10000) return true;
        }
        return false;
    }
};

// The codes as each header comment lists them. QUORVANE_E_IN_CALLBACK is left out for the
// application's threads: it would mean that the library took one for a callback thread.
const int32_t kMqtt = QUORVANE_E_MQTT_BASE;
const int32_t kCreate = QUORVANE_E_MQTT_CREATE_BASE;
const int32_t kStatus = QUORVANE_E_PLATFORM_STATUS_BASE;
const int32_t kTransport = QUORVANE_E_TRANSPORT_BASE;
const Codes kOnlyOk{{QUORVANE_OK}, {}};
const Codes kInitEx{{QUORVANE_OK, QUORVANE_E_NULL_ARGUMENT}, {}};
const Codes kRegister{{QUORVANE_OK, QUORVANE_E_NULL_ARGUMENT, QUORVANE_E_NOT_CONFIGURED, QUORVANE_E_BAD_RESPONSE,
                       QUORVANE_E_BAD_MEMBER},
                      {kTransport, kStatus}};
const Codes kSetLabel{{QUORVANE_OK, QUORVANE_E_NULL_ARGUMENT, QUORVANE_E_NOT_CONFIGURED, QUORVANE_E_NOT_REGISTERED,
                       QUORVANE_E_BAD_RESPONSE, QUORVANE_E_BAD_MEMBER},
                      {kTransport, kStatus}};
const Codes kGetLabel{{QUORVANE_OK, QUORVANE_E_NULL_ARGUMENT, QUORVANE_E_NOT_CONFIGURED, QUORVANE_E_NOT_REGISTERED,
                       QUORVANE_E_BAD_RESPONSE, QUORVANE_E_BAD_MEMBER, QUORVANE_E_NO_MEMORY},
                      {kTransport, kStatus}};
const Codes kGrant = kGetLabel;
const Codes kRevoke{{QUORVANE_OK, QUORVANE_E_NULL_ARGUMENT, QUORVANE_E_NOT_CONFIGURED, QUORVANE_E_NOT_REGISTERED,
                     QUORVANE_E_BAD_RESPONSE},
                    {kTransport, kStatus}};
const Codes kCreateCodes{{QUORVANE_OK, QUORVANE_E_NOT_CONFIGURED, QUORVANE_E_NOT_REGISTERED, QUORVANE_E_NO_MEMORY},
                         {kMqtt, kCreate}};
const Codes kSetCallbacks{{QUORVANE_OK, QUORVANE_E_NO_CLIENT}, {kMqtt}};
const Codes kConnect{{QUORVANE_OK, QUORVANE_E_NO_CLIENT, QUORVANE_E_NULL_ARGUMENT, QUORVANE_E_NOT_CONFIGURED}, {kMqtt}};
const Codes kTopicCall{{QUORVANE_OK, QUORVANE_E_NULL_ARGUMENT, QUORVANE_E_NO_CLIENT}, {kMqtt}};
const Codes kTicketCall{{QUORVANE_OK, QUORVANE_E_NULL_ARGUMENT, QUORVANE_E_NOT_CONFIGURED, QUORVANE_E_NO_CLIENT},
                        {kMqtt}};
const Codes kPublicCall{{QUORVANE_OK, QUORVANE_E_NOT_CONFIGURED, QUORVANE_E_NO_CLIENT}, {kMqtt}};
const Codes kPublish{{QUORVANE_OK, QUORVANE_E_NULL_ARGUMENT, QUORVANE_E_NO_CLIENT, QUORVANE_E_PUBLISH_WINDOW_FULL},
                     {kMqtt}};
// 10004: another thread destroyed or replaced the client while it connected.
const Codes kConnectEx{{QUORVANE_OK, QUORVANE_E_NULL_ARGUMENT, QUORVANE_E_NOT_CONFIGURED, QUORVANE_E_NOT_REGISTERED,
                        QUORVANE_E_NO_CLIENT, QUORVANE_E_NO_MEMORY},
                       {kMqtt, kCreate}};
const Codes kDisconnect{{QUORVANE_OK, QUORVANE_E_NO_CLIENT}, {kMqtt}};
const Codes kIsConnected{{QUORVANE_OK, QUORVANE_E_NULL_ARGUMENT}, {}};
const Codes kSetReconnect{{QUORVANE_OK, QUORVANE_E_NULL_ARGUMENT}, {}};
const Codes kInCallback{{QUORVANE_E_IN_CALLBACK}, {}};

// What the threads and the callbacks share: the codes that broke the rules, and counts.
struct Stress {
    std::mutex mtx;
    std::vector<std::string> vecViolations;
    std::atomic<long> nMessages{0};
    std::atomic<long> nLosses{0};

    void Check(const char* szWhere, const char* szName, int32_t nCode, const Codes& codes) {
        if (codes.Allows(nCode)) return;
        std::lock_guard<std::mutex> lock(mtx);
        vecViolations.push_back(std::string(szWhere) + ": " + szName + " returned " + std::to_string(nCode) + " (" +
                                Quorvane_strerror(nCode) + ")");
    }
    ClientCallbacks Callbacks();
};

// The message callback makes the calls the header allows there, and one it refuses.
void OnStressMessage(void* pContext, char* /*szTopic*/, void* /*pPayload*/, int32_t /*nLen*/, int32_t /*nQos*/) {
    auto* pStress = static_cast<Stress*>(pContext);
    const long nMessage = pStress->nMessages.fetch_add(1);
    pStress->Check("message callback", "Quorvane_publish",
                   Quorvane_publish(kEchoTopic, sizeof(kPayload), kPayload, static_cast<int32_t>(nMessage % 3)),
                   kPublish);
    unsigned char bDisconnected = 2;
    const int32_t nCode = Quorvane_isConnected(&bDisconnected);
    pStress->Check("message callback", "Quorvane_isConnected", nCode, kIsConnected);
    if (nCode == QUORVANE_OK && bDisconnected > 1) pStress->Check("message callback", "the state byte", -1, kOnlyOk);
    pStress->Check("message callback", "Quorvane_subscribe", Quorvane_subscribe(kTopic, 0), kInCallback);
    if (nMessage % 16 == 0) {
        const ClientCallbacks callbacks = pStress->Callbacks();
        pStress->Check("message callback", "Quorvane_setCallbacks",
                       Quorvane_setCallbacks(callbacks.pContext, callbacks.fnConnectionLost, callbacks.fnMessageArrived),
                       kSetCallbacks);
    }
}

// The connection-lost callback tries once to reconnect, and subscribes when it did, as the
// header allows there.
void OnStressLost(void* pContext, char* /*szCause*/) {
    auto* pStress = static_cast<Stress*>(pContext);
    pStress->nLosses.fetch_add(1);
    pStress->Check("connection-lost callback", "Quorvane_destroy", Quorvane_destroy(), kInCallback);
    const int32_t nCode = Quorvane_connect();
    pStress->Check("connection-lost callback", "Quorvane_connect", nCode, kConnect);
    if (nCode == QUORVANE_OK) {
        pStress->Check("connection-lost callback", "Quorvane_subscribe", Quorvane_subscribe(kTopic, 1), kTopicCall);
    }
}

ClientCallbacks Stress::Callbacks() { return ClientCallbacks{this, &OnStressLost, &OnStressMessage}; }

// One application thread's own state.
struct Worker {
    Stress* pStress;
    std::string strBaseUrl;
    std::mt19937 rng;
    int nInits = 0;  // its own initialisations not yet balanced; finishes balance only these

    int Pick(int nBound) { return static_cast<int>(rng() % static_cast<unsigned>(nBound)); }
    // Initialises first unless this thread holds an initialisation already.
    void HoldInit() {
        if (nInits > 0) return;
        const int32_t nCode = Quorvane_init_ex(strBaseUrl.c_str(), strBaseUrl.c_str());
        pStress->Check("application thread", "Quorvane_init_ex", nCode, kInitEx);
        if (nCode == QUORVANE_OK) ++nInits;
    }
};

struct ExportCall {
    const char* szName;
    std::function<int32_t(Worker&)> fnCall;
    Codes codes;
    // How often it comes in a round, relative to the others: the calls that end or replace
    // the connection come less often, so that the others mostly find one.
    int nWeight = 3;
    // Must succeed at least once: a platform call, or a connect from nothing.
    bool bReachesAServer = false;
};

// Releases what a reader handed over.
int32_t FreeBuffer(int32_t nCode, char*& pBuffer) {
    if (nCode == QUORVANE_OK) Quorvane_free(pBuffer);
    return nCode;
}

// Every exported function, once.
const std::vector<ExportCall>& Exports() {
    static const std::vector<ExportCall> calls = {
        {"Quorvane_init_ex",
         [](Worker& w) {
             const int32_t nCode = Quorvane_init_ex(w.strBaseUrl.c_str(), w.strBaseUrl.c_str());
             if (nCode == QUORVANE_OK) ++w.nInits;
             return nCode;
         },
         kInitEx},
        // Only nested: while not initialised it would store the built-in URLs, which lie
        // outside this machine.
        {"Quorvane_init",
         [](Worker& w) {
             w.HoldInit();
             const int32_t nCode = Quorvane_init();
             if (nCode == QUORVANE_OK) ++w.nInits;
             return nCode;
         },
         kOnlyOk},
        {"Quorvane_finish",
         [](Worker& w) {
             w.HoldInit();
             --w.nInits;
             return Quorvane_finish();
         },
         kOnlyOk},
        {"Quorvane_free",
         [](Worker&) {
             Quorvane_free(nullptr);
             Quorvane_free(std::malloc(16));
             return QUORVANE_OK;
         },
         kOnlyOk},
        {"Quorvane_strerror",
         [](Worker& w) {
             const int32_t anCodes[] = {0, 10004, 20003, 40404, 60007, 99999};
             const char* szText = Quorvane_strerror(anCodes[w.Pick(6)]);
             return szText != nullptr && *szText != '\0' ? QUORVANE_OK : -2;
         },
         kOnlyOk},
        {"Quorvane_version",
         [](Worker&) { return std::strcmp(Quorvane_version(), QUORVANE_VERSION_STRING) == 0 ? QUORVANE_OK : -2; },
         kOnlyOk},
        {"Quorvane_register", [](Worker&) { return Quorvane_register(kTestAppKey, kTestAppSecret); }, kRegister, 3, true},
        {"Quorvane_setAlias", [](Worker&) { return Quorvane_setAlias("alias"); }, kSetLabel, 3, true},
        {"Quorvane_getAlias",
         [](Worker&) {
             char* pAlias = nullptr;
             int32_t nLen = 0;
             return FreeBuffer(Quorvane_getAlias(&pAlias, &nLen), pAlias);
         },
         kGetLabel, 3, true},
        {"Quorvane_setTags", [](Worker&) { return Quorvane_setTags("a,b"); }, kSetLabel, 3, true},
        {"Quorvane_getTags",
         [](Worker&) {
             char* pTags = nullptr;
             int32_t nLen = 0;
             return FreeBuffer(Quorvane_getTags(&pTags, &nLen), pTags);
         },
         kGetLabel, 3, true},
        {"Quorvane_grantPrivate",
         [](Worker&) {
             char* pTicket = nullptr;
             int32_t nLen = 0;
             return FreeBuffer(Quorvane_grantPrivate("session", "user", &pTicket, &nLen), pTicket);
         },
         kGrant, 3, true},
        {"Quorvane_revokePrivate", [](Worker&) { return Quorvane_revokePrivate("session", "user"); }, kRevoke, 3, true},
        {"Quorvane_create", [](Worker&) { return Quorvane_create(); }, kCreateCodes, 1},
        {"Quorvane_setCallbacks",
         [](Worker& w) {
             if (w.Pick(4) == 0) return Quorvane_setCallbacks(nullptr, nullptr, nullptr);
             const ClientCallbacks callbacks = w.pStress->Callbacks();
             return Quorvane_setCallbacks(callbacks.pContext, callbacks.fnConnectionLost, callbacks.fnMessageArrived);
         },
         kSetCallbacks},
        {"Quorvane_connect", [](Worker&) { return Quorvane_connect(); }, kConnect, 2},
        {"Quorvane_destroy", [](Worker&) { return Quorvane_destroy(); }, kOnlyOk, 1},
        {"Quorvane_subscribe", [](Worker& w) { return Quorvane_subscribe(kTopic, w.Pick(3)); }, kTopicCall},
        {"Quorvane_unsubscribe", [](Worker&) { return Quorvane_unsubscribe(kTopic); }, kTopicCall},
        {"Quorvane_subscribePrivate", [](Worker&) { return Quorvane_subscribePrivate("T"); }, kTicketCall},
        {"Quorvane_unsubscribePrivate", [](Worker&) { return Quorvane_unsubscribePrivate("T"); }, kTicketCall},
        {"Quorvane_subscribePublic", [](Worker&) { return Quorvane_subscribePublic(); }, kPublicCall},
        {"Quorvane_unsubscribePublic", [](Worker&) { return Quorvane_unsubscribePublic(); }, kPublicCall},
        {"Quorvane_publish",
         [](Worker& w) { return Quorvane_publish(kTopic, sizeof(kPayload), kPayload, w.Pick(3)); },
         kPublish},
        {"Quorvane_connect_ex",
         [](Worker& w) {
             const ClientCallbacks callbacks = w.pStress->Callbacks();
             return Quorvane_connect_ex(&callbacks);
         },
         kConnectEx, 2, true},
        {"Quorvane_disconnect", [](Worker&) { return Quorvane_disconnect(); }, kDisconnect, 1},
        {"Quorvane_disconnect_ex", [](Worker&) { return Quorvane_disconnect_ex(); }, kDisconnect, 1},
        {"Quorvane_isConnected",
         [](Worker&) {
             unsigned char bDisconnected = 2;
             const int32_t nCode = Quorvane_isConnected(&bDisconnected);
             return nCode == QUORVANE_OK && bDisconnected > 1 ? -3 : nCode;
         },
         kIsConnected},
        // Off, on with short waits, or refused delays (which leave the setting as it is).
        {"Quorvane_setReconnect",
         [](Worker& w) {
             const int32_t anDelays[][2] = {{0, 0}, {20, 200}, {-1, 5}};
             const auto& delays = anDelays[w.Pick(3)];
             return Quorvane_setReconnect(delays[0], delays[1]);
         },
         kSetReconnect, 1},
    };
    return calls;
}

// One round of a thread: every export as often as its weight, in a random order.
std::vector<size_t> ShuffledRound(Worker& worker, const std::vector<ExportCall>& calls) {
    std::vector<size_t> vecRound;
    for (size_t i = 0; i < calls.size(); ++i) vecRound.insert(vecRound.end(), static_cast<size_t>(calls[i].nWeight), i);
    std::shuffle(vecRound.begin(), vecRound.end(), worker.rng);
    return vecRound;
}

void ScriptPlatform(PlatformServer& server, const std::string& strBrokerUri) {
    server.ScriptRegistration("qv-stress-client", strBrokerUri);
    const std::string strOk = "{\"status\":200,\"message\":\"ok\"}";
    server.ScriptJson("/v1/setAlias", strOk);
    server.ScriptJson("/v1/setTags", strOk);
    server.ScriptJson("/v1/getAlias", "{\"status\":200,\"message\":\"ok\",\"data\":\"alias\"}");
    server.ScriptJson("/v1/getTags", "{\"status\":200,\"message\":\"ok\",\"data\":[\"a\",\"b\"]}");
    server.ScriptJson("/api/push/start", "{\"status\":200,\"ticket\":\"T\"}");
    server.ScriptJson("/api/push/stop", "{\"status\":200}");
}

class AnyThread : public TempCurrentDirTest {
protected:
    AnyThread() : TempCurrentDirTest("quorvane-any-thread") {}
    void SetUp() override {
        TempCurrentDirTest::SetUp();
        UseTestCaBundle();
        AllowPlaintextBroker();
        WriteLogConfig();  // initialisations open, and finishes close, a real log4cxx log
    }
};

}  // namespace

TEST_F(AnyThread, EveryExportFromEightThreadsAcrossBrokerAndPlatformRestarts) {
    MosquittoBroker broker;
    auto server = std::make_unique<PlatformServer>();
    const int nPlatformPort = server->Port();
    const std::string strBaseUrl = server->BaseUrl();
    ScriptPlatform(*server, broker.PlainUri());

    // Registered before the threads start, then not initialised: the first initialisation of
    // a thread stores the URLs again, beside calls that read them.
    ASSERT_EQ(Quorvane_init_ex(strBaseUrl.c_str(), strBaseUrl.c_str()), QUORVANE_OK);
    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK) << LogCapture::Instance().Dump();
    ASSERT_EQ(Quorvane_finish(), QUORVANE_OK);

    Stress stress;
    const std::vector<ExportCall>& calls = Exports();
    std::vector<std::vector<long>> vecCounts(kThreads, std::vector<long>(calls.size(), 0));
    std::vector<std::vector<long>> vecSuccesses(kThreads, std::vector<long>(calls.size(), 0));
    std::atomic<bool> bStop{false};
    std::mutex mtxDone;
    std::condition_variable cvDone;
    int nDone = 0;

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Worker worker{&stress, strBaseUrl, std::mt19937(static_cast<unsigned>(t) * 7919u + 17u)};
            // The first round runs whole, so that every thread calls every export.
            for (bool bFirst = true; bFirst || !bStop.load(); bFirst = false) {
                for (const size_t nIndex : ShuffledRound(worker, calls)) {
                    if (!bFirst && bStop.load()) break;
                    const int32_t nCode = calls[nIndex].fnCall(worker);
                    ++vecCounts[t][nIndex];
                    if (nCode == QUORVANE_OK) ++vecSuccesses[t][nIndex];
                    stress.Check("application thread", calls[nIndex].szName, nCode, calls[nIndex].codes);
                }
            }
            while (worker.nInits > 0) {
                --worker.nInits;
                stress.Check("application thread", "Quorvane_finish", Quorvane_finish(), kOnlyOk);
            }
            std::lock_guard<std::mutex> lock(mtxDone);
            ++nDone;
            cvDone.notify_all();
        });
    }

    // Meanwhile pushes come from outside, at QoS 1, to the three kinds of topic the threads
    // subscribe: the broker keeps them for the client's session while it is away. A third of the way in the broker restarts (and loses every
    // session), at two thirds the platform (same port).
    const auto duration = std::chrono::seconds(StressSeconds());
    const auto start = std::chrono::steady_clock::now();
    bool bBrokerRestarted = false;
    bool bPlatformRestarted = false;
    int nOutside = 0;
    for (auto elapsed = std::chrono::steady_clock::duration(); elapsed < duration;
         elapsed = std::chrono::steady_clock::now() - start) {
        if (!bBrokerRestarted && elapsed >= duration / 3) {
            broker.Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            broker.Start();
            bBrokerRestarted = true;
        } else if (!bPlatformRestarted && elapsed >= duration * 2 / 3) {
            server.reset();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            server = std::make_unique<PlatformServer>(ServerCert::Valid, ClientCert::None, nPlatformPort);
            ScriptPlatform(*server, broker.PlainUri());
            bPlatformRestarted = true;
        } else {
            const std::string astrTopics[] = {kTopic, std::string("/") + kTestAppKey + "/5",
                                              std::string("/") + kTestAppKey + "/ticket/T"};
            broker.PublishFromOutside(astrTopics[nOutside++ % 3], "outside", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    bStop = true;

    // Every call is bounded (at most a platform call's 30 s, or a connect of 20 s with its
    // three re-subscriptions of 10 s each): a thread still busy 60 s after the stop is a
    // deadlock. With the set-up, the stress time (30 s under the sanitizers) and the check
    // afterwards this stays well inside ctest's limit for this file (tests/CMakeLists.txt),
    // so that this message, not ctest's time-out, reports it.
    {
        std::unique_lock<std::mutex> lock(mtxDone);
        if (!cvDone.wait_for(lock, std::chrono::seconds(60), [&] { return nDone == kThreads; })) {
            ADD_FAILURE() << nDone << " of " << kThreads << " threads ended; the others hang";
            std::fflush(nullptr);
            std::abort();
        }
    }
    for (std::thread& thread : threads) thread.join();
    Quorvane_disconnect_ex();
    Quorvane_destroy();

    {
        std::lock_guard<std::mutex> lock(stress.mtx);
        std::string strFirst;
        for (size_t i = 0; i < stress.vecViolations.size() && i < 20; ++i) strFirst += stress.vecViolations[i] + "\n";
        EXPECT_TRUE(stress.vecViolations.empty())
            << stress.vecViolations.size() << " undocumented results, the first:\n" << strFirst;
    }
    long nAllCalls = 0;
    std::string strSummary;
    for (size_t i = 0; i < calls.size(); ++i) {
        long nCalls = 0;
        long nSuccesses = 0;
        for (int t = 0; t < kThreads; ++t) {
            nCalls += vecCounts[t][i];
            nSuccesses += vecSuccesses[t][i];
        }
        nAllCalls += nCalls;
        strSummary += std::string("  ") + calls[i].szName + ": " + std::to_string(nSuccesses) + " of " +
                      std::to_string(nCalls) + " returned 0\n";
        EXPECT_GE(nCalls, kThreads) << calls[i].szName;
        // The platform and the broker were there for the mix, not just missing.
        if (calls[i].bReachesAServer) {
            EXPECT_GT(nSuccesses, 0) << calls[i].szName << " never succeeded";
        }
    }
    std::printf("%ld calls in %lld s, %ld messages, %ld losses\n%s", nAllCalls,
                static_cast<long long>(duration.count()), stress.nMessages.load(), stress.nLosses.load(),
                strSummary.c_str());
    EXPECT_GT(stress.nMessages.load(), 0) << "the message callback never ran";
    EXPECT_EQ(InitCount(), 0);

    // Afterwards the library works as on its first day.
    AppCallbacks app;
    ChannelGuard channel;
    ASSERT_EQ(Quorvane_init_ex(strBaseUrl.c_str(), strBaseUrl.c_str()), QUORVANE_OK);
    ASSERT_EQ(Quorvane_register(kTestAppKey, kTestAppSecret), QUORVANE_OK) << LogCapture::Instance().Dump();
    ClientCallbacks callbacks = app.Record();
    ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK);
    ASSERT_EQ(Quorvane_subscribe(kTopic, 1), QUORVANE_OK);
    ASSERT_EQ(Quorvane_publish(kTopic, sizeof(kPayload), kPayload, 1), QUORVANE_OK);
    EXPECT_TRUE(app.messages.WaitForPayload("stress"));
    EXPECT_EQ(Quorvane_disconnect_ex(), QUORVANE_OK);
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
    EXPECT_EQ(InitCount(), 0);
}

// The pair most likely to meet in an application: workers publishing while the UI thread
// opens and destroys the channel. No publish may use a client that is being freed (AddressSanitizer
// sees it), and each returns a code that Quorvane_publish documents.
TEST_F(AnyThread, DestroyBesidePublishNeverFreesTheClientUnderIt) {
    MosquittoBroker broker;
    SetRegistration(broker.PlainUri());
    Stress stress;
    std::atomic<bool> bStop{false};
    std::atomic<long> nPublished{0};
    std::vector<std::thread> publishers;
    for (int t = 0; t < 2; ++t) {
        publishers.emplace_back([&, t] {
            for (long i = 0; !bStop.load(); ++i) {
                const int32_t nCode =
                    Quorvane_publish(kTopic, sizeof(kPayload), kPayload, static_cast<int32_t>((i + t) % 3));
                if (nCode == QUORVANE_OK) nPublished.fetch_add(1);
                stress.Check("publishing thread", "Quorvane_publish", nCode, kPublish);
            }
        });
    }
    const ClientCallbacks callbacks = stress.Callbacks();
    for (int nCycle = 0; nCycle < 20; ++nCycle) {
        stress.Check("main thread", "Quorvane_connect_ex", Quorvane_connect_ex(&callbacks), kConnectEx);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Quorvane_destroy closes at once; a disconnect would wait (up to 10 s) for the
        // publishes in flight, which the publishing threads keep adding to.
        stress.Check("main thread", "Quorvane_destroy", Quorvane_destroy(), kOnlyOk);
    }
    bStop = true;
    for (std::thread& thread : publishers) thread.join();
    Quorvane_destroy();

    std::lock_guard<std::mutex> lock(stress.mtx);
    EXPECT_TRUE(stress.vecViolations.empty()) << stress.vecViolations.front();
    EXPECT_GT(nPublished.load(), 0) << "no publish found a connected client";
}

// True when an application call holds a client record of the channel across a wait; read
// under the channel's lock, which such a call gives up only inside its wait.
bool SomeCallHoldsAClient() {
    CMQTTClientManager& manager = CMQTTClientManager::Instance();
    std::lock_guard<std::mutex> lock(manager.mtx);
    for (const auto& entry : manager.mapClients) {
        if (entry.second->nHolds > 0) return true;
    }
    return false;
}

// A publish that waits for a place in a full in-flight window (the broker has stopped
// answering) still holds the client when another thread destroys it: the destruction
// releases the wait and waits for the publish to return, instead of freeing the client
// under it.
TEST_F(AnyThread, DestroyWaitsForAPublishWaitingForTheWindow) {
    MosquittoBroker broker;
    SetRegistration(broker.PlainUri());
    const ClientCallbacks none{nullptr, nullptr, nullptr};
    ASSERT_EQ(Quorvane_connect_ex(&none), QUORVANE_OK);
    broker.Pause();
    for (int i = 0; i < MaxInFlightQos1Setting(); ++i) {
        ASSERT_EQ(Quorvane_publish(kTopic, sizeof(kPayload), kPayload, 1), QUORVANE_OK) << i;
    }

    ASSERT_FALSE(SomeCallHoldsAClient()) << "a call still holds the client before the test's publish";

    std::atomic<bool> bPublishReturned{false};
    int32_t nPublishCode = QUORVANE_OK;
    std::thread publisher([&] {
        nPublishCode = Quorvane_publish(kTopic, sizeof(kPayload), kPayload, 1);
        bPublishReturned = true;
    });
    // The publish holds the client once it waits for the window; well before its 10 s end.
    const bool bWaiting = WaitUntil(SomeCallHoldsAClient, std::chrono::milliseconds(kPublishWindowWaitMs / 2));
    EXPECT_TRUE(bWaiting) << "the publish did not wait for the full window";
    EXPECT_FALSE(bPublishReturned.load());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Quorvane_destroy(), QUORVANE_OK);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(bPublishReturned.load()) << "destroy returned while the publish still held the client";
    publisher.join();
    broker.Resume();
    EXPECT_EQ(nPublishCode, QUORVANE_E_NO_CLIENT);
    // Destroy returns within 1 s and ends the publish's wait; one that left the publish to
    // wait out its 10 s would take about that long. Half of it leaves a loaded machine room.
    EXPECT_LT(took, std::chrono::milliseconds(kPublishWindowWaitMs / 2)) << "the waiting publish was not released";
}
