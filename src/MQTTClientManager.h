// The process-wide owner of the single current MQTT client wrapper.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "MQTTClientWrapper.h"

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

    // Takes the current wrapper away (none is current afterwards) and hands it to the caller,
    // who destroys it outside any lock a callback may be waiting for.
    std::unique_ptr<CMQTTClientWrapper> detachMQTTClient();

    // The current wrapper when it holds an MQTT client, else null: a wrapper whose client
    // could not be created counts as none.
    CMQTTClientWrapper* usableClient() const;

private:
    CMQTTClientManager() = default;

    // The current wrapper, owned here until it is detached. createMQTTClient and
    // detachMQTTClient run one at a time (under the channel's lock in the exports).
    std::unique_ptr<CMQTTClientWrapper> pOwnedWrapper;
    // The same wrapper, read without a lock by the calls that the callbacks may make, on the
    // MQTT library's threads.
    std::atomic<CMQTTClientWrapper*> pClientWrapper{nullptr};
};

// 20000 + |rc|: how a return code of the MQTT library reaches the application.
int32_t MqttResult(int rc);
