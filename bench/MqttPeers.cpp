#include "MqttPeers.h"

#include <time.h>

#include <atomic>

namespace qvbench {

int PublishWindow() {
    // For trying other windows by hand; bench/run leaves it unset.
    const char* szWindow = std::getenv("QUORVANE_BENCH_WINDOW");
    // Text that atoi reads as zero or less falls back to the default: "256" gives 256, while "0"
    // and "abc" give 4096.
    return szWindow != nullptr && std::atoi(szWindow) > 0 ? std::atoi(szWindow) : kPublishWindow;
}

namespace {

// The pause between two polls of Paho. A signal may end it early, which merely makes the caller
// look again sooner.
void PauseBriefly() {
    const timespec ts{0, 50 * 1000};  // 50 µs
    nanosleep(&ts, nullptr);
}

// The library turns Paho's trace down to errors once it has connected (Paho otherwise
// formats a trace entry for every packet); the raw clients do the same, so that both sides
// pay the same for Paho.
void TraceErrorsOnly() { MQTTClient_setTraceLevel(MQTTCLIENT_TRACE_ERROR); }

// The connect options of the library's channel.
int ConnectLikeTheLibrary(MQTTClient hClient, const Endpoints& servers) {
    // Paho gets pointers to this structure and to the strings in servers, so all of them must live
    // until MQTTClient_connect returns.
    MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
    ssl.trustStore = servers.strCaFile.c_str();
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.keepAliveInterval = 60;
    // The broker keeps the subscriptions and queued messages of this client identifier after a
    // disconnect, which is why Stop unsubscribes explicitly.
    opts.cleansession = 0;
    // Any other value would let Paho have just one message in flight, and the window below would
    // have no effect.
    opts.reliable = 0;
    opts.username = servers.strAppKey.c_str();
    opts.password = servers.strAppSecret.c_str();
    opts.connectTimeout = 20;
    opts.retryInterval = 10;
    opts.MQTTVersion = MQTTVERSION_3_1_1;
    opts.maxInflightMessages = PublishWindow();
    opts.ssl = &ssl;
    return MQTTClient_connect(hClient, &opts);
}

class RawPeer : public Peer {
public:
    RawPeer(const Endpoints& serversIn, const std::string& strClientIdIn)
        : servers(serversIn), strClientId(strClientIdIn) {}
    ~RawPeer() override { Stop(); }

    int Start(PayloadHandler fnHandlerIn) override {
        // Stored before connecting, because a kept session can deliver queued messages before the
        // subscribe call below.
        fnHandler = std::move(fnHandlerIn);
        int rc = MQTTClient_create(&hClient, servers.strBrokerUri.c_str(), strClientId.c_str(),
                                   MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        if (rc != MQTTCLIENT_SUCCESS) return rc;
        // Like the library: a receiver sets all three callbacks, so Paho runs its thread.
        rc = MQTTClient_setCallbacks(hClient, this, nullptr, &OnMessage, &OnDelivered);
        if (rc != MQTTCLIENT_SUCCESS) return rc;
        rc = ConnectLikeTheLibrary(hClient, servers);
        if (rc != MQTTCLIENT_SUCCESS) return rc;
        // The trace level belongs to Paho as a whole, so it holds for every client in the process.
        TraceErrorsOnly();
        bConnected = true;
        if (fnHandler) {
            rc = MQTTClient_subscribe(hClient, PublicTopic(servers).c_str(), 2);
            if (rc != MQTTCLIENT_SUCCESS) return rc;
            bSubscribed = true;
        }
        return 0;
    }
    int Publish(const std::string& strTopic, const void* pPayload, int nLen, int nQos) override {
        // At QoS 2 it keeps the library's narrower window itself, as the library does: Paho's
        // own window, when full, sleeps in steps of 100 ms.
        if (nQos == 2 && nOpen.load() >= kPublishWindowQos2) return kWindowFull;
        const int rc =
            MQTTClient_publish(hClient, strTopic.c_str(), nLen, const_cast<void*>(pPayload), nQos, 0, nullptr);
        // The delivery callback runs on Paho's thread and may come before this increment, so the
        // count can briefly be -1; hence an atomic and signed counter. QoS 0 has no
        // acknowledgement and is not counted.
        if (rc == MQTTCLIENT_SUCCESS && nQos > 0) ++nOpen;
        // Paho's own code for a full window is also -4, so it reaches the caller as kWindowFull
        // without translation.
        return rc;
    }
    void Stop() override {
        if (hClient == nullptr) return;
        if (bSubscribed) MQTTClient_unsubscribe(hClient, PublicTopic(servers).c_str());
        // Gives messages still in flight up to 10 seconds to complete.
        if (bConnected) MQTTClient_disconnect(hClient, 10000);
        MQTTClient_destroy(&hClient);
        hClient = nullptr;
        bSubscribed = bConnected = false;
    }

private:
    static int OnMessage(void* pContext, char* szTopic, int, MQTTClient_message* pMessage) {
        auto* pSelf = static_cast<RawPeer*>(pContext);
        // The callback is installed for publishers too, so the handler may be empty here; calling
        // an empty std::function would throw.
        if (pSelf->fnHandler) pSelf->fnHandler(pMessage->payload, pMessage->payloadlen);
        MQTTClient_freeMessage(&pMessage);
        MQTTClient_free(szTopic);
        // Nonzero tells Paho the message was taken. The callback then owns message and topic and
        // must free both; after 0 Paho would deliver the message again.
        return 1;
    }
    static void OnDelivered(void* pContext, MQTTClient_deliveryToken) { --static_cast<RawPeer*>(pContext)->nOpen; }
    Endpoints servers;
    std::string strClientId;
    std::atomic<long> nOpen{0};  // QoS 1 and 2 messages published and not yet completed
    PayloadHandler fnHandler;
    MQTTClient hClient = nullptr;
    bool bConnected = false, bSubscribed = false;
};

}  // namespace

// App key "abc" gives "/abc/5".
std::string PublicTopic(const Endpoints& servers) { return "/" + servers.strAppKey + "/5"; }

std::unique_ptr<Peer> MakeRawPeer(const Endpoints& servers, const std::string& strClientId) {
    return std::make_unique<RawPeer>(servers, strClientId);
}

// A failed create leaves hClient null, which Connect later reports as -1.
RawPublisher::RawPublisher(const Endpoints& serversIn, const std::string& strClientId) : servers(serversIn) {
    MQTTClient_create(&hClient, servers.strBrokerUri.c_str(), strClientId.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                      nullptr);
    // With callbacks Paho reads acknowledgements on a thread of its own, as for the library.
    if (hClient != nullptr) {
        // Paho accepts callbacks only before connecting and insists on the message callback, so
        // this one just frees what it receives. The delivery callback can stay empty because
        // WaitForAcks asks Paho for the pending tokens.
        MQTTClient_setCallbacks(
            hClient, nullptr, nullptr,
            [](void*, char* szTopic, int, MQTTClient_message* pMessage) {
                MQTTClient_freeMessage(&pMessage);
                MQTTClient_free(szTopic);
                return 1;
            },
            [](void*, MQTTClient_deliveryToken) {});
    }
}

RawPublisher::~RawPublisher() {
    if (hClient != nullptr) MQTTClient_destroy(&hClient);
}

int RawPublisher::Connect() {
    if (hClient == nullptr) return -1;
    const int rc = ConnectLikeTheLibrary(hClient, servers);
    TraceErrorsOnly();
    return rc;
}

int RawPublisher::Publish(const std::string& strTopic, const void* pPayload, int nLen, int nQos, double dDeadline) {
    for (;;) {
        const int rc =
            MQTTClient_publish(hClient, strTopic.c_str(), nLen, const_cast<void*>(pPayload), nQos, 0, nullptr);
        // The deadline is checked after the attempt, so even a deadline already past gets one try.
        // Errors other than a full window return at once.
        if (rc != MQTTCLIENT_MAX_MESSAGES_INFLIGHT || NowSeconds() > dDeadline) return rc;
        PauseBriefly();
    }
}

bool RawPublisher::WaitForAcks(double dDeadline) {
    for (;;) {
        MQTTClient_deliveryToken* pTokens = nullptr;
        MQTTClient_getPendingDeliveryTokens(hClient, &pTokens);
        // Paho leaves the pointer null when nothing is pending; otherwise it allocates an array
        // that the caller must free.
        const bool bNone = pTokens == nullptr;
        if (pTokens != nullptr) MQTTClient_free(pTokens);
        if (bNone) return true;
        if (NowSeconds() > dDeadline) return false;
        PauseBriefly();
    }
}

void RawPublisher::Disconnect() {
    if (hClient != nullptr) MQTTClient_disconnect(hClient, 10000);
}

}  // namespace qvbench
