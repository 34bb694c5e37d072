// The process-wide owner of the single current MQTT client wrapper.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MQTTClientWrapper.h"

class CMQTTClientManager;

// A hold on the current wrapper for the length of one call that does not take the channel's
// lock (publish, isConnected, setCallbacks: the calls the callbacks may make). A wrapper is
// not destroyed while a lease on it is held; the lease never waits for anything itself, so a
// callback that takes one never waits for a call that waits for the broker.
class ClientLease {
public:
    ClientLease(ClientLease&& other) noexcept : pWrapper(other.pWrapper) { other.pWrapper = nullptr; }
    ClientLease(const ClientLease&) = delete;
    ClientLease& operator=(const ClientLease&) = delete;
    ClientLease& operator=(ClientLease&&) = delete;
    ~ClientLease();

    // The leased wrapper, or null when there was no usable one.
    CMQTTClientWrapper* get() const { return pWrapper; }
    CMQTTClientWrapper* operator->() const { return pWrapper; }
    explicit operator bool() const { return pWrapper != nullptr; }

private:
    friend class CMQTTClientManager;
    explicit ClientLease(CMQTTClientWrapper* pWrapperIn) : pWrapper(pWrapperIn) {}
    CMQTTClientWrapper* pWrapper;
};

// Deletes a wrapper taken out of service once no lease on it is held any more.
struct RetiredWrapperDeleter {
    void operator()(CMQTTClientWrapper* pWrapper) const;
};
using RetiredWrapper = std::unique_ptr<CMQTTClientWrapper, RetiredWrapperDeleter>;

class CMQTTClientManager {
public:
    // Created on first use; its end at process exit releases nothing, so a wrapper still
    // current then is left to process teardown.
    static CMQTTClientManager& Instance();

    // Makes a new wrapper for these values current and creates its MQTT client; there must
    // be no current wrapper (detach it first). fnAfterLoss runs on the wrapper's
    // connection-lost thread after each connection-lost callback. Returns 0, 50002 (no memory; no wrapper is
    // current then), 20000 + |rc| or 30000 + rc for a failed MQTTClient_create (the wrapper
    // stays current without a client until it is detached).
    int32_t createMQTTClient(const std::string& strClientId, const std::string& strServerURI,
                             LossFollowUp fnAfterLoss);

    // Takes the current wrapper away (none is current afterwards, so no new lease reaches
    // it) and hands it to the caller. Dropping it waits for the leases still held on it and
    // for its callbacks: the caller drops it outside the channel's lock, which a callback or
    // a lease holder may be waiting for, and never on a callback thread.
    RetiredWrapper detachMQTTClient();

    // The current wrapper when it holds an MQTT client, else null: a wrapper whose client
    // could not be created counts as none. Only for callers holding the channel's lock,
    // under which alone the current wrapper is replaced or taken away.
    CMQTTClientWrapper* usableClient() const;

    // A lease on the usable current wrapper (empty when there is none), for the calls that
    // run without the channel's lock.
    ClientLease leaseClient();

private:
    friend class ClientLease;
    friend struct RetiredWrapperDeleter;
    CMQTTClientManager() = default;
    void endLease(CMQTTClientWrapper* pWrapper);
    void waitForLeases(const CMQTTClientWrapper* pWrapper);

    // Guards the current wrapper and the lease counts; held only for a look or a count,
    // never across a call out. createMQTTClient and detachMQTTClient run one at a time
    // (under the channel's lock in the exports).
    mutable std::mutex mtxCurrent;
    std::condition_variable cvLeases;
    std::unique_ptr<CMQTTClientWrapper> pOwnedWrapper;
    int nLeasesOnCurrent = 0;
    // Leases still held on wrappers taken away, which their deleters wait for.
    struct RetiredLeases {
        const CMQTTClientWrapper* pWrapper;
        int nLeases;
    };
    std::vector<RetiredLeases> vecRetiredLeases;
};

// 20000 + |rc|: how a return code of the MQTT library reaches the application.
int32_t MqttResult(int rc);
