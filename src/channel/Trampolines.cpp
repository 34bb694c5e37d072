// The trampolines the MQTT library calls, and a client's reporter thread, which hands each
// connection loss to the application's callback. A trampoline finds its client by id under
// the channel's lock; it never waits for anything but that lock.
#include "Trampolines.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "LogPrint.h"
#include "MQTTClientManager.h"
#include "TlsSettings.h"

namespace {

thread_local CallbackKind t_eCallback = CallbackKind::None;

CMQTTClientManager& Manager() { return CMQTTClientManager::Instance(); }

// Tests only: QUORVANE_TEST_DELIVERY_DELAY_MS (1 to 10000) holds every delivery that long
// before it looks up its client, so that a test can destroy the client in that moment.
int DeliveryDelayMs() {
    static const int nMs = [] {
        int n = 0;
        return WholeNumberInRange(ReadEnvSetting("QUORVANE_TEST_DELIVERY_DELAY_MS", ""), 1, 10000, &n) ? n : 0;
    }();
    return nMs;
}

}  // namespace

CallbackMark::CallbackMark(CallbackKind eKind) : ePrevious(t_eCallback) { t_eCallback = eKind; }
CallbackMark::~CallbackMark() { t_eCallback = ePrevious; }
CallbackKind CurrentCallback() { return t_eCallback; }

void OnConnectionLost(void* context, char* cause) {
    QV_LOG_INFO("CMQTTClientWrapper::on_connectionLost", "connectionLost cause: %s",
                cause != nullptr ? cause : "(none)");
    {
        CMQTTClientManager& manager = Manager();
        std::lock_guard<std::mutex> lock(manager.mtx);
        if (CMQTTClientWrapper* pClient = manager.find(TrampolineId(context))) {
            ++pClient->nLossReports;
            pClient->tpLastLossReport = std::chrono::steady_clock::now();
            if (pClient->bWorkerInConnect) {
                pClient->bLostDuringConnect = true;
            } else if (pClient->bCurrent) {
                pClient->nSocket = -1;
                manager.reportLoss(*pClient, cause != nullptr, cause != nullptr ? cause : "");
            }
            pClient->cvWorker.notify_all();  // a destruction may wait for this report
        }
    }
    if (cause != nullptr) MQTTClient_free(cause);
}

int OnMessageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message) {
    const uint64_t nId = TrampolineId(context);
    // The MQTT library gives topicLen 0 when the topic holds no NUL byte; one that does would
    // reach the application cut short, as another topic.
    const bool bTopicWhole =
        topicName != nullptr && (topicLen <= 0 || std::strlen(topicName) == static_cast<size_t>(topicLen));
    MessageArrivedCallback fnMessage = nullptr;
    void* pAppContext = nullptr;
    CMQTTClientManager& manager = Manager();
    if (DeliveryDelayMs() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(DeliveryDelayMs()));
    {
        std::lock_guard<std::mutex> lock(manager.mtx);
        CMQTTClientWrapper* pClient = manager.find(nId);
        if (pClient != nullptr && pClient->bCurrent && message != nullptr && bTopicWhole) {
            fnMessage = pClient->fnMessageArrived;
            pAppContext = pClient->pContext;
            if (fnMessage != nullptr) ++pClient->nMessageCallbacksRunning;
        }
    }
    if (fnMessage != nullptr) {
        {
            CallbackMark mark(CallbackKind::MessageArrived);
            fnMessage(pAppContext, topicName, message->payload, message->payloadlen, message->qos);
        }
        std::lock_guard<std::mutex> lock(manager.mtx);
        // Still there: a client is taken apart only once its callbacks have returned.
        if (CMQTTClientWrapper* pClient = manager.find(nId)) {
            if (--pClient->nMessageCallbacksRunning == 0) {
                manager.cvCalls.notify_all();
                pClient->cvWorker.notify_all();
            }
        }
    }
    if (topicName != nullptr && !bTopicWhole) {
        QV_LOG_ERROR("CMQTTClientWrapper::on_messageArrived",
                     "messageArrived topicName = [%s], topicLen = %d holds a NUL byte: acknowledged, not delivered",
                     topicName, topicLen);
    } else if (topicName != nullptr) {
        QV_LOG_INFO("CMQTTClientWrapper::on_messageArrived", "messageArrived topicName = [%s], topicLen = %d",
                    topicName, topicLen);
    }
    if (message != nullptr) MQTTClient_freeMessage(&message);
    if (topicName != nullptr) MQTTClient_free(topicName);
    // Every message counts as received, with or without an application callback.
    return 1;
}

void OnDeliveryComplete(void* context, MQTTClient_deliveryToken dt) {
    // Called with the MQTT library's own lock held: nothing of the MQTT library here.
    {
        CMQTTClientManager& manager = Manager();
        std::lock_guard<std::mutex> lock(manager.mtx);
        if (CMQTTClientWrapper* pClient = manager.find(TrampolineId(context))) {
            auto found = pClient->mapAwaiting.find(dt);
            if (found == pClient->mapAwaiting.end()) {
                pClient->setEarlyCompletions.insert(dt);
            } else {
                --pClient->anOpen[found->second.first];
                if (found->second.second == 2 && !pClient->bQos2AsQos1) {
                    pClient->setQos2ToVerify.insert(dt);
                    pClient->cvSender.notify_all();
                }
                pClient->mapAwaiting.erase(found);
                manager.cvCalls.notify_all();
            }
        }
    }
    QV_LOG_INFO("CMQTTClientWrapper::on_deliveryComplete", "deliveryComplete msgID = %d", dt);
}

int OnSslError(const char* str, size_t len, void* u) {
    std::string strText(str, len);
    while (!strText.empty() && (strText.back() == '\n' || strText.back() == '\r')) strText.pop_back();
    CMQTTClientManager& manager = Manager();
    std::lock_guard<std::mutex> lock(manager.mtx);
    if (CMQTTClientWrapper* pClient = manager.find(TrampolineId(u))) {
        if (!pClient->strSslErrors.empty()) pClient->strSslErrors += "; ";
        pClient->strSslErrors += strText;
    }
    return 0;
}

void ClearSslErrors(uint64_t nId) {
    CMQTTClientManager& manager = Manager();
    std::lock_guard<std::mutex> lock(manager.mtx);
    if (CMQTTClientWrapper* pClient = manager.find(nId)) pClient->strSslErrors.clear();
}

std::string SslErrors(uint64_t nId) {
    CMQTTClientManager& manager = Manager();
    std::lock_guard<std::mutex> lock(manager.mtx);
    CMQTTClientWrapper* pClient = manager.find(nId);
    return pClient != nullptr ? pClient->strSslErrors : std::string();
}

void RunReporter(CMQTTClientManager& manager, CMQTTClientWrapper& client) {
    std::unique_lock<std::mutex> lock(manager.mtx);
    for (;;) {
        client.cvReporter.wait(lock, [&] { return client.bStopThreads || !client.dqLosses.empty(); });
        if (client.bStopThreads) return;
        std::pair<bool, std::string> loss = std::move(client.dqLosses.front());
        client.dqLosses.pop_front();
        const ConnectionLostCallback fnLost = client.bCurrent ? client.fnConnectionLost : nullptr;
        void* const pAppContext = client.pContext;
        if (fnLost != nullptr) {
            ++client.nLostCallbacksRunning;
            lock.unlock();
            {
                CallbackMark mark(CallbackKind::ConnectionLost);
                fnLost(pAppContext, loss.first ? loss.second.data() : nullptr);
            }
            lock.lock();
            --client.nLostCallbacksRunning;
            manager.cvCalls.notify_all();
        }
        // The library's own reconnection follows the callback.
        client.bLossHandled = true;
        client.cvWorker.notify_all();
    }
}
