// The process-wide owner of the single current MQTT client wrapper.
#pragma once

#include <cstdint>
#include <string>

#include "MQTTClientWrapper.h"

class CMQTTClientManager {
public:
    // Created on first use; its end at process exit releases nothing, so a wrapper still
    // current then is left to process teardown.
    static CMQTTClientManager& Instance();

    // Replaces the current wrapper (destroying an earlier one and its MQTT client first) by
    // a new one for these values and creates its MQTT client. Returns 0, 50002 (no memory;
    // no wrapper is current then), 20000 + |rc| or 30000 + rc for a failed MQTTClient_create
    // (the wrapper stays current without a client until destroyMQTTClient).
    int32_t createMQTTClient(const std::string& strClientId, const std::string& strServerURI);

    // Destroys the current wrapper and its MQTT client, if there is one.
    void destroyMQTTClient();

    // The current wrapper when it holds an MQTT client, else null: a wrapper whose client
    // could not be created counts as none.
    CMQTTClientWrapper* usableClient() const;

    CMQTTClientWrapper* pClientWrapper = nullptr;

private:
    CMQTTClientManager() = default;
};

// 20000 + |rc|: how a return code of the MQTT library reaches the application.
int32_t MqttResult(int rc);
