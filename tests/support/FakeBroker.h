// A minimal MQTT 3.1.1 broker written for the tests, on a free loopback port, for what a real
// broker will not do on request. It answers CONNECT (no session kept) and PINGREQ, grants
// every subscription the QoS asked for (or refuses each with 0x80 once told to), answers
// UNSUBSCRIBE, and never acknowledges a PUBLISH, unless told to answer every QoS 1 and
// QoS 2 PUBLISH with PUBACK, as RabbitMQ does (it never sends PUBREC). Told to, it leaves
// SUBSCRIBE and UNSUBSCRIBE, or CONNECT, unanswered. It can send the client a PUBLISH whose
// topic holds any bytes, NUL included.
//
//   quorvane_test::FakeBroker fake;                  // listening on fake.Uri()
//   fake.SendPublish(std::string("/K/5\0x", 6), "payload", 1, 7);
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvane_test {

class FakeBroker {
public:
    // Throws std::runtime_error when it cannot listen. Not bAnswerConnect: a broker that
    // accepts the connection and then says nothing at all.
    explicit FakeBroker(bool bAnswerConnectIn = true);
    ~FakeBroker();  // closes every socket and joins its thread
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    std::string Uri() const { return "tcp://127.0.0.1:" + std::to_string(nPort); }

    // Sends a PUBLISH to the connected client (QoS 0 or 1; nPacketId for QoS 1).
    void SendPublish(const std::string& strTopic, const std::string& strPayload, int nQos, int nPacketId);

    int PublishesReceived() const { return nPublishes.load(); }
    // PUBLISH packets with QoS 2, and those of them that carry the DUP flag (sent again).
    int Qos2PublishesReceived() const { return nQos2Publishes.load(); }
    int DuplicatesReceived() const { return nDuplicates.load(); }
    // From now on every QoS 1 and QoS 2 PUBLISH is answered with PUBACK, or with nothing again.
    void AnswerPublishesWithPubAck(bool bAnswer) { bPubAckPublishes = bAnswer; }
    int SubscribesReceived() const { return nSubscribes.load(); }
    // From now on every subscription is refused (0x80), or granted again.
    void RefuseSubscriptions(bool bRefuse) { bRefuseSubscriptions = bRefuse; }
    // From now on SUBSCRIBE and UNSUBSCRIBE get no answer at all (counted all the same), or
    // their answers again.
    void AnswerSubscriptions(bool bAnswer) { bAnswerSubscriptions = bAnswer; }
    int UnsubscribesReceived() const { return nUnsubscribes.load(); }
    // From now on a CONNECT gets no answer (the connection stays open, silent), or its
    // CONNACK again: then also the CONNECT left unanswered on the current connection, late.
    // CONNECT packets received, answered or not.
    void AnswerConnects(bool bAnswer);
    int ConnectsReceived() const { return nConnects.load(); }
    // True once the client has acknowledged this packet identifier; false after the time-out.
    bool WaitForPubAck(int nPacketId, int nTimeoutMs = 10000) const;
    bool ClientConnected() const { return bConnected.load(); }
    // From now on nothing more is read from the client (its bytes fill the socket's
    // buffers, as with a broker that hangs), or reading goes on again.
    void StopReading(bool bStopIn) { bStopReading = bStopIn; }
    // Ends the client's connection, as a broker that goes away would.
    void DropClient();

private:
    void Run();
    void HandlePacket(unsigned char byHeader, const std::string& strBody);
    void Send(const std::string& strBytes);

    const bool bAnswerConnect;
    int nListen = -1;
    int nPort = 0;
    int nClient = -1;  // the broker's thread only, but Send writes under mtxSend
    std::mutex mtxSend;
    std::atomic<bool> bStop{false};
    std::atomic<bool> bConnected{false};
    std::atomic<bool> bStopReading{false};
    std::atomic<int> nPublishes{0};
    std::atomic<int> nQos2Publishes{0};
    std::atomic<int> nDuplicates{0};
    std::atomic<bool> bPubAckPublishes{false};
    std::atomic<int> nSubscribes{0};
    std::atomic<bool> bRefuseSubscriptions{false};
    std::atomic<bool> bAnswerSubscriptions{true};
    std::atomic<int> nUnsubscribes{0};
    std::atomic<bool> bAnswerConnects{true};
    std::atomic<bool> bConnectPending{false};  // a CONNECT on the current connection waits
    std::atomic<int> nConnects{0};
    mutable std::mutex mtxAcks;
    std::vector<int> vecPubAcks;
    std::thread thread;
};

}  // namespace quorvane_test
