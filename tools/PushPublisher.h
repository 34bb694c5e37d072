// Publishes operator pushes to the broker through one MQTT client of the platform's own,
// connected on first use and again after a loss. Publishing is serialised.
#pragma once

#include <MQTTClient.h>

#include <mutex>
#include <string>

namespace qvplatform {

struct PublisherSettings {
    std::string strUri;       // "ssl://host:port" or "tcp://host:port"; empty: pushes disabled
    std::string strUser;      // broker user of the platform (may be empty)
    std::string strPassword;
    std::string strCaFile;    // CA bundle for the broker's certificate (empty: system store)
};

class CPushPublisher {
public:
    explicit CPushPublisher(PublisherSettings settings);
    ~CPushPublisher();
    CPushPublisher(const CPushPublisher&) = delete;
    CPushPublisher& operator=(const CPushPublisher&) = delete;

    bool Enabled() const { return !settings.strUri.empty(); }

    // Publishes the payload with QoS 1 or 2 and waits (up to 10 s) until the broker has
    // acknowledged it. Returns false with a reason in strError.
    bool Publish(const std::string& strTopic, const std::string& strPayload, int nQos,
                 std::string& strError);

private:
    bool EnsureConnected(std::string& strError);

    PublisherSettings settings;
    std::mutex mutex;
    MQTTClient hClient = nullptr;
};

}  // namespace qvplatform
