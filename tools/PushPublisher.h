// Publishes operator pushes to the broker through one MQTT client of the platform's own,
// connected on first use and again after a loss. Publishing is serialised.
#pragma once

#include <MQTTClient.h>

#include <condition_variable>
#include <mutex>
#include <string>

namespace qvplatform {

struct PublisherSettings {
    std::string strUri;       // "ssl://host:port" or "tcp://host:port"; empty: pushes disabled
    std::string strUser;      // broker user of the platform (may be empty)
    std::string strPassword;
    std::string strCaFile;    // CA bundle for the broker's certificate (empty: system store)
};

enum class PushResult {
    Delivered,    // the broker acknowledged it
    NotSent,      // it did not reach the broker
    Unconfirmed,  // sent, but no acknowledgement came in time: it may have arrived
};

class CPushPublisher {
public:
    explicit CPushPublisher(PublisherSettings settings);
    ~CPushPublisher();
    CPushPublisher(const CPushPublisher&) = delete;
    CPushPublisher& operator=(const CPushPublisher&) = delete;

    bool Enabled() const { return !settings.strUri.empty(); }

    // Publishes the payload with QoS 1 or 2 and waits (up to 10 s) until the broker has
    // acknowledged it; nothing is sent twice. A broker that answers QoS 2 with PUBACK (as
    // RabbitMQ does) has taken the message as QoS 1: it counts as delivered, and later QoS 2
    // pushes go to that broker at QoS 1. strText: the reason when not delivered, otherwise
    // empty or a note on the QoS used; *pnQosUsed the QoS it was sent with.
    PushResult Publish(const std::string& strTopic, const std::string& strPayload, int nQos,
                       std::string& strText, int* pnQosUsed);

private:
    bool EnsureConnected(std::string& strError);
    static void OnConnectionLost(void* pContext, char* szCause);
    static int OnMessage(void* pContext, char* szTopic, int nTopicLen, MQTTClient_message* pMessage);
    static void OnDelivered(void* pContext, MQTTClient_deliveryToken token);

    PublisherSettings settings;
    std::mutex mutex;
    MQTTClient hClient = nullptr;
    bool bQos2AnsweredWithPubAck = false;  // under mutex
    // The last acknowledgement (PUBACK or PUBCOMP) reported by the MQTT library's thread.
    std::mutex mtxAck;
    std::condition_variable cvAck;
    MQTTClient_deliveryToken nAckedToken = -1;
};

}  // namespace qvplatform
