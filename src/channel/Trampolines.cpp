// The trampolines the MQTT library calls, and the thread that hands each connection loss to
// the application's callback: they reach the application's callbacks through a wrapper's
// TrampolineTarget, under the callback lock.
#include "MQTTClientWrapper.h"

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "CallbackLock.h"
#include "LogPrint.h"
#include "RetiredClients.h"

namespace {

thread_local CallbackKind t_eCallback = CallbackKind::None;

// Marks the calling thread as inside a callback while the application's code runs.
class CallbackMark {
public:
    explicit CallbackMark(CallbackKind eKind) : ePrevious(t_eCallback) { t_eCallback = eKind; }
    ~CallbackMark() { t_eCallback = ePrevious; }
    CallbackMark(const CallbackMark&) = delete;
    CallbackMark& operator=(const CallbackMark&) = delete;

private:
    CallbackKind ePrevious;
};

}  // namespace

CallbackKind CurrentCallback() { return t_eCallback; }

void CMQTTClientWrapper::runConnectionLostCallbacks() {
    std::unique_lock<std::mutex> lock(g_mtxCallbacks);
    for (;;) {
        cvLostEvents.wait(lock, [this] { return bStopLostThread || !dqLostEvents.empty(); });
        if (bStopLostThread) return;
        LostEvent event = std::move(dqLostEvents.front());
        dqLostEvents.pop_front();
        const ConnectionLostCallback fnLost = fnConnectionLost;
        void* const pAppContext = pContext;
        ++nLostCallbacksRunning;
        lock.unlock();
        if (fnLost != nullptr) {
            CallbackMark mark(CallbackKind::ConnectionLost);
            fnLost(pAppContext, event.bHasCause ? event.strCause.data() : nullptr);
        }
        lock.lock();
        --nLostCallbacksRunning;
        if (g_nCallbackWaiters > 0) g_cvCallbacks.notify_all();
        if (fnAfterLoss != nullptr && !bStopLostThread) {
            lock.unlock();
            fnAfterLoss(*this);
            lock.lock();
        }
    }
}

void CMQTTClientWrapper::on_connectionLost(void* context, char* cause) {
    auto* pTargetIn = static_cast<TrampolineTarget*>(context);
    QV_LOG_INFO("CMQTTClientWrapper::on_connectionLost", "connectionLost cause: %s",
                cause != nullptr ? cause : "(none)");
    {
        std::lock_guard<std::mutex> lock(g_mtxCallbacks);
        if (CMQTTClientWrapper* pWrapper = pTargetIn->pWrapper) {
            LostEvent event;
            event.bHasCause = cause != nullptr;
            if (cause != nullptr) event.strCause = cause;
            pWrapper->dqLostEvents.push_back(std::move(event));
            // Notified under the lock: once the wrapper has let go of its target, its
            // destructor may end it at any moment.
            pWrapper->cvLostEvents.notify_one();
        }
    }
    if (cause != nullptr) MQTTClient_free(cause);
}

int CMQTTClientWrapper::on_messageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message) {
    auto* pTargetIn = static_cast<const TrampolineTarget*>(context);
    CMQTTClientWrapper* pWrapper = nullptr;
    // The MQTT library gives topicLen 0 when the topic holds no NUL byte; one that does would
    // reach the application cut short, as another topic.
    const bool bTopicWhole =
        topicName != nullptr && (topicLen <= 0 || std::strlen(topicName) == static_cast<size_t>(topicLen));
    MessageArrivedCallback fnMessage = nullptr;
    void* pAppContext = nullptr;
    bool bLive = false;
    {
        std::lock_guard<std::mutex> lock(g_mtxCallbacks);
        RecordDelivery(pTargetIn);
        pWrapper = pTargetIn->pWrapper;
        if (pWrapper != nullptr && message != nullptr && bTopicWhole) {
            bLive = true;
            fnMessage = pWrapper->fnMessageArrived;
            pAppContext = pWrapper->pContext;
            ++pWrapper->nMessageCallbacksRunning;
        }
    }
    if (fnMessage != nullptr) {
        CallbackMark mark(CallbackKind::MessageArrived);
        fnMessage(pAppContext, topicName, message->payload, message->payloadlen, message->qos);
    }
    if (bLive) {
        bool bWaiters = false;
        {
            std::lock_guard<std::mutex> lock(g_mtxCallbacks);
            --pWrapper->nMessageCallbacksRunning;
            bWaiters = g_nCallbackWaiters > 0;
        }
        NotifyCallbackWaiters(bWaiters);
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

void CMQTTClientWrapper::on_deliveryComplete(void* context, MQTTClient_deliveryToken dt) {
    auto* pTargetIn = static_cast<TrampolineTarget*>(context);
    bool bWaiters = false;
    {
        std::lock_guard<std::mutex> lock(g_mtxCallbacks);
        CMQTTClientWrapper* pWrapper = pTargetIn->pWrapper;
        if (pWrapper != nullptr) {
            // Only marked: whether the message is done, the MQTT library's list tells.
            ++pWrapper->nCompletions;
            auto found = pWrapper->mapOpen.find(dt);
            if (found != pWrapper->mapOpen.end() && found->second.nCompletedAt == 0) {
                found->second.nCompletedAt = pWrapper->nCompletions;
            }
        }
        bWaiters = g_nCallbackWaiters > 0;
    }
    NotifyCallbackWaiters(bWaiters);
    QV_LOG_INFO("CMQTTClientWrapper::on_deliveryComplete", "deliveryComplete msgID = %d", dt);
}
