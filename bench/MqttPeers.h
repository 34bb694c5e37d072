// The two sides every MQTT benchmark compares: a receiver (or publisher) through the
// library's interface, and the same through Paho MQTT C directly, with the connect options
// the library uses (MQTT 3.1.1, clean session 0, app key and secret as user and password,
// TLS with the benchmark CA). Both hand each arriving payload to the same function.
#pragma once

#include <MQTTClient.h>

#include <functional>
#include <memory>
#include <string>

#include "BenchCommon.h"

namespace qvbench {

// Called on the MQTT library's thread for each arriving message.
using PayloadHandler = std::function<void(const void* pPayload, int nLen)>;

class Peer {
public:
    virtual ~Peer() = default;
    // Connects (the library: registers first) and subscribes to the app's public topic when
    // a handler is given. Returns 0 or a code (the library's, or a Paho rc).
    virtual int Start(PayloadHandler fnHandler) = 0;
    // Publishes one message; 0, or a code. A full in-flight window is kWindowFull.
    virtual int Publish(const std::string& strTopic, const void* pPayload, int nLen, int nQos) = 0;
    // Unsubscribes and disconnects.
    virtual void Stop() = 0;
    static constexpr int kWindowFull = -4;
};

// Paho used directly; strClientId is its client identifier.
std::unique_ptr<Peer> MakeRawPeer(const Endpoints& servers, const std::string& strClientId);
// The library (LibraryPeer.cpp, in bench_mqtt only); its client identifier comes from the platform.
std::unique_ptr<Peer> MakeLibraryPeer(const Endpoints& servers);

// The raw clients' in-flight window: kPublishWindow, or QUORVANE_BENCH_WINDOW when set.
int PublishWindow();

// The app's public topic, to which the library subscribes.
std::string PublicTopic(const Endpoints& servers);

// A plain Paho client for feeding messages, with the benchmarks' in-flight window.
class RawPublisher {
public:
    RawPublisher(const Endpoints& servers, const std::string& strClientId);
    ~RawPublisher();
    int Connect();
    // Publishes, retrying while the window is full, for at most until the deadline
    // (NowSeconds()); 0 or the Paho rc.
    int Publish(const std::string& strTopic, const void* pPayload, int nLen, int nQos, double dDeadline);
    // Waits until every message sent has been acknowledged, or the deadline.
    bool WaitForAcks(double dDeadline);
    void Disconnect();

private:
    Endpoints servers;
    MQTTClient hClient = nullptr;
};

}  // namespace qvbench
