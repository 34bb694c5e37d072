#include "MQTTClientManager.h"

#include <new>

#include "LogPrint.h"
#include "quorvane.h"

CMQTTClientManager& CMQTTClientManager::Instance() {
    static CMQTTClientManager manager;
    return manager;
}

int32_t CMQTTClientManager::createMQTTClient(const std::string& strClientId, const std::string& strServerURI) {
    destroyMQTTClient();

    pClientWrapper = new (std::nothrow) CMQTTClientWrapper(strClientId, strServerURI);
    if (pClientWrapper == nullptr) {
        QV_LOG_ERROR("CMQTTClientManager::createMQTTClient", "Create MQTTClientWrapper Failed!");
        return QUORVANE_E_NO_MEMORY;
    }

    const int rc = pClientWrapper->create();
    if (rc < 0) return MqttResult(rc);
    if (rc > 0) return QUORVANE_E_MQTT_CREATE_BASE + rc;
    return QUORVANE_OK;
}

void CMQTTClientManager::destroyMQTTClient() {
    delete pClientWrapper;
    pClientWrapper = nullptr;
}

CMQTTClientWrapper* CMQTTClientManager::usableClient() const {
    return pClientWrapper != nullptr && pClientWrapper->hasClient() ? pClientWrapper : nullptr;
}

int32_t MqttResult(int rc) { return QUORVANE_E_MQTT_BASE + (rc < 0 ? -rc : rc); }
