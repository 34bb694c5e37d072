#include "PushPublisher.h"

#include <unistd.h>

namespace qvplatform {

namespace {

constexpr long kCompletionTimeoutMs = 10000;

std::string Describe(const char* szWhat, int rc) {
    const char* szReason = MQTTClient_strerror(rc);
    return std::string(szWhat) + " failed: rc " + std::to_string(rc) +
           (szReason != nullptr ? std::string(" (") + szReason + ")" : std::string());
}

}  // namespace

CPushPublisher::CPushPublisher(PublisherSettings s) : settings(std::move(s)) {}

CPushPublisher::~CPushPublisher() {
    if (hClient == nullptr) return;
    if (MQTTClient_isConnected(hClient)) MQTTClient_disconnect(hClient, 1000);
    MQTTClient_destroy(&hClient);
}

bool CPushPublisher::EnsureConnected(std::string& strError) {
    if (hClient != nullptr && MQTTClient_isConnected(hClient)) return true;
    if (hClient == nullptr) {
        const std::string strClientId = "quorvane-platform-" + std::to_string(getpid());
        const int rc = MQTTClient_create(&hClient, settings.strUri.c_str(), strClientId.c_str(),
                                         MQTTCLIENT_PERSISTENCE_NONE, nullptr);
        if (rc != MQTTCLIENT_SUCCESS) {
            hClient = nullptr;
            strError = Describe(("creating the MQTT client for " + settings.strUri).c_str(), rc);
            return false;
        }
    }
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.keepAliveInterval = 60;
    opts.cleansession = 1;
    opts.connectTimeout = 10;
    if (!settings.strUser.empty()) opts.username = settings.strUser.c_str();
    if (!settings.strPassword.empty()) opts.password = settings.strPassword.c_str();
    MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    if (!settings.strCaFile.empty()) ssl.trustStore = settings.strCaFile.c_str();
    if (settings.strUri.compare(0, 6, "ssl://") == 0 || settings.strUri.compare(0, 8, "mqtts://") == 0)
        opts.ssl = &ssl;
    const int rc = MQTTClient_connect(hClient, &opts);
    if (rc != MQTTCLIENT_SUCCESS) {
        strError = Describe(("connecting to " + settings.strUri).c_str(), rc);
        return false;
    }
    return true;
}

bool CPushPublisher::Publish(const std::string& strTopic, const std::string& strPayload, int nQos,
                             std::string& strError) {
    if (!Enabled()) {
        strError = "no broker to publish to (start with --broker-publish-uri or --broker-uri)";
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    // A connection lost since the last push shows only when it is used: try once more on a
    // fresh connection then.
    for (int nAttempt = 0; nAttempt < 2; ++nAttempt) {
        if (!EnsureConnected(strError)) return false;
        MQTTClient_deliveryToken token = 0;
        int rc = MQTTClient_publish(hClient, strTopic.c_str(), static_cast<int>(strPayload.size()),
                                    strPayload.data(), nQos, 0, &token);
        if (rc == MQTTCLIENT_SUCCESS) rc = MQTTClient_waitForCompletion(hClient, token, kCompletionTimeoutMs);
        if (rc == MQTTCLIENT_SUCCESS) return true;
        strError = Describe("publishing", rc);
        MQTTClient_disconnect(hClient, 0);
    }
    return false;
}

}  // namespace qvplatform
