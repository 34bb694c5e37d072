// The single current MQTT client wrapper: its creation, its leases to callers, and its retirement.
#include "MQTTClientManager.h"

#include <algorithm>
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
    // Created before it is current: a lease never sees a client being made.
    const int rc = pWrapper->create();
    {
        std::lock_guard<std::mutex> lock(mtxCurrent);
        pOwnedWrapper = std::move(pWrapper);
    }
    if (rc < 0) return MqttResult(rc);
    if (rc > 0) return QUORVANE_E_MQTT_CREATE_BASE + rc;
    return QUORVANE_OK;
}

RetiredWrapper CMQTTClientManager::detachMQTTClient() {
    std::lock_guard<std::mutex> lock(mtxCurrent);
    if (!pOwnedWrapper) return RetiredWrapper();
    if (nLeasesOnCurrent > 0) vecRetiredLeases.push_back({pOwnedWrapper.get(), nLeasesOnCurrent});
    nLeasesOnCurrent = 0;
    return RetiredWrapper(pOwnedWrapper.release());
}

CMQTTClientWrapper* CMQTTClientManager::usableClient() const {
    std::lock_guard<std::mutex> lock(mtxCurrent);
    return pOwnedWrapper && pOwnedWrapper->hasClient() ? pOwnedWrapper.get() : nullptr;
}

ClientLease CMQTTClientManager::leaseClient() {
    std::lock_guard<std::mutex> lock(mtxCurrent);
    if (!pOwnedWrapper || !pOwnedWrapper->hasClient()) return ClientLease(nullptr);
    ++nLeasesOnCurrent;
    return ClientLease(pOwnedWrapper.get());
}

void CMQTTClientManager::endLease(CMQTTClientWrapper* pWrapper) {
    std::lock_guard<std::mutex> lock(mtxCurrent);
    if (pWrapper == pOwnedWrapper.get()) {
        --nLeasesOnCurrent;
        return;
    }
    // The wrapper was taken away while this lease held it: its deleter may be waiting.
    auto it = std::find_if(vecRetiredLeases.begin(), vecRetiredLeases.end(),
                           [pWrapper](const RetiredLeases& retired) { return retired.pWrapper == pWrapper; });
    if (it == vecRetiredLeases.end()) return;
    if (--it->nLeases == 0) {
        vecRetiredLeases.erase(it);
        cvLeases.notify_all();
    }
}

void CMQTTClientManager::waitForLeases(const CMQTTClientWrapper* pWrapper) {
    std::unique_lock<std::mutex> lock(mtxCurrent);
    cvLeases.wait(lock, [&] {
        return std::none_of(vecRetiredLeases.begin(), vecRetiredLeases.end(),
                            [pWrapper](const RetiredLeases& retired) { return retired.pWrapper == pWrapper; });
    });
}

ClientLease::~ClientLease() {
    if (pWrapper != nullptr) CMQTTClientManager::Instance().endLease(pWrapper);
}

void RetiredWrapperDeleter::operator()(CMQTTClientWrapper* pWrapper) const {
    // A publish on another thread may still be using it (bounded: it waits at most for a
    // place in the in-flight window).
    CMQTTClientManager::Instance().waitForLeases(pWrapper);
    delete pWrapper;
}

int32_t MqttResult(int rc) { return QUORVANE_E_MQTT_BASE + (rc < 0 ? -rc : rc); }
