#include "MQTTClientManager.h"

#include <exception>
#include <new>

#include "LogPrint.h"
#include "quorvane.h"

CMQTTClientManager& CMQTTClientManager::Instance() {
    // Never destroyed: a callback thread of the MQTT library may still ask for it while the
    // process exits.
    static CMQTTClientManager* pManager = new CMQTTClientManager();
    return *pManager;
}

int32_t CMQTTClientManager::createMQTTClient(const std::string& strClientId, const std::string& strServerURI,
                                             LossFollowUp fnAfterLoss) {
    std::unique_ptr<CMQTTClientWrapper> pWrapper;
    try {
        // The wrapper starts a thread of its own, which may fail as memory does.
        pWrapper = std::make_unique<CMQTTClientWrapper>(strClientId, strServerURI, fnAfterLoss);
    } catch (const std::exception&) {
        pWrapper.reset();
    }
    if (!pWrapper) {
        QV_LOG_ERROR("CMQTTClientManager::createMQTTClient", "Create MQTTClientWrapper Failed!");
        return QUORVANE_E_NO_MEMORY;
    }
    const int rc = pWrapper->create();
    pClientWrapper.store(pWrapper.get());
    pOwnedWrapper = std::move(pWrapper);
    if (rc < 0) return MqttResult(rc);
    if (rc > 0) return QUORVANE_E_MQTT_CREATE_BASE + rc;
    return QUORVANE_OK;
}

std::unique_ptr<CMQTTClientWrapper> CMQTTClientManager::detachMQTTClient() {
    pClientWrapper.store(nullptr);
    return std::move(pOwnedWrapper);
}

CMQTTClientWrapper* CMQTTClientManager::usableClient() const {
    CMQTTClientWrapper* pWrapper = pClientWrapper.load();
    return pWrapper != nullptr && pWrapper->hasClient() ? pWrapper : nullptr;
}

int32_t MqttResult(int rc) { return QUORVANE_E_MQTT_BASE + (rc < 0 ? -rc : rc); }
