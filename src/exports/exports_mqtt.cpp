// Exported message-channel functions: the MQTT client, its callbacks, topics and publishing,
// and the connection shortcuts.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ClientInfo.h"
#include "LogPrint.h"
#include "MQTTClientManager.h"
#include "Reconnect.h"
#include "SdkContext.h"
#include "quorvane.h"

namespace {

constexpr int kDisconnectTimeoutMs = 10000;
constexpr int32_t kChannelTopicQos = 2;

CMQTTClientManager& Manager() { return CMQTTClientManager::Instance(); }

// printf into a string of whatever length the result needs.
std::string FormatText(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
std::string FormatText(const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    va_list argsCopy;
    va_copy(argsCopy, args);
    const int nLen = std::vsnprintf(nullptr, 0, szFormat, args);
    va_end(args);
    std::string strText;
    if (nLen > 0) {
        strText.resize(static_cast<size_t>(nLen));
        std::vsnprintf(strText.data(), strText.size() + 1, szFormat, argsCopy);
    }
    va_end(argsCopy);
    return strText;
}

// The public topic (szTicket null) or the private topic of a ticket. Returns 10001 for a
// null ticket of the private form, 10002 when there is no app key, else 0.
int32_t BuildChannelTopic(bool bPrivate, const char* szTicket, std::string& strTopic) {
    if (bPrivate && szTicket == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    const std::string strAppKey = GetSdkContext().strAppKey;
    if (strAppKey.empty()) return QUORVANE_E_NOT_CONFIGURED;
    strTopic = bPrivate ? FormatText("/%s/ticket/%s", strAppKey.c_str(), szTicket)
                        : FormatText("/%s/%d", strAppKey.c_str(), static_cast<int>(GetClientType()));
    return QUORVANE_OK;
}

// Serialises the calls that change the channel (create, connect, subscriptions, disconnect,
// destroy) between the application's threads and a connection-lost callback that
// reconnects. The calls that the message callback may make (publish, isConnected,
// setCallbacks) do not take it: the message thread must never wait for a call that waits for
// the broker. They hold a lease on the wrapper instead (CMQTTClientManager::leaseClient).
// A wrapper taken out of service is destroyed only after the lock is released, since its
// destruction waits for callbacks and lease holders that may themselves be waiting for the
// lock.
class ChannelLock {
public:
    ChannelLock() : lock(Mutex()) {}
    ~ChannelLock() {
        lock.unlock();
        vecRetired.clear();
    }
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;

    void RetireCurrentClient() {
        RetiredWrapper pWrapper = Manager().detachMQTTClient();
        if (pWrapper) vecRetired.push_back(std::move(pWrapper));
    }

private:
    static std::mutex& Mutex() {
        static std::mutex* pMutex = new std::mutex();
        return *pMutex;
    }
    std::vector<RetiredWrapper> vecRetired;
    std::unique_lock<std::mutex> lock;
};

// True (after the ERROR line under the export's name) when the calling thread is inside the
// message callback, or inside the connection-lost callback and the export is not one that
// may reconnect from there.
bool RefusedInCallback(const char* szExport, bool bAllowedWhenConnectionLost) {
    const CallbackKind eKind = CurrentCallback();
    if (eKind == CallbackKind::None) return false;
    if (eKind == CallbackKind::ConnectionLost && bAllowedWhenConnectionLost) return false;
    QV_LOG_ERROR(szExport, "called from the %s callback: call %s from an application thread",
                 eKind == CallbackKind::MessageArrived ? "message" : "connection-lost", szExport);
    return true;
}

// A topic the MQTT library would send on and the broker punish by closing the connection.
bool RefusedTopic(const char* szExport, const char* szTopic) {
    if (*szTopic != '\0') return false;
    QV_LOG_ERROR(szExport, "topic is empty: nothing sent");
    return true;
}

// Publishing needs a topic name, not a filter, and a payload of a sound length.
bool RefusedPublishArguments(const char* szTopic, int32_t nPayloadLen) {
    const char* szReason = nullptr;
    if (*szTopic == '\0') szReason = "topic is empty";
    else if (std::strpbrk(szTopic, "+#") != nullptr) szReason = "topic holds a wildcard (+ or #)";
    else if (nPayloadLen < 0) szReason = "payload length is negative";
    if (szReason == nullptr) return false;
    QV_LOG_ERROR("Quorvane_publish", "%s: nothing sent (topic [%s], payload length %d)", szReason, szTopic,
                 nPayloadLen);
    return true;
}

void ReconnectAfterLoss(CMQTTClientWrapper& lost);

// The app secret goes to the broker as the MQTT password, so the broker channel runs inside
// TLS: ssl://, mqtts:// or wss://, exactly as the MQTT library spells them (it reads a URI
// without a scheme as tcp://). Anything else is refused, after an ERROR line naming the
// scheme, unless QUORVANE_ALLOW_PLAINTEXT=1 asks for it (local tests).
bool RefusedBrokerUri(const char* szExport, const std::string& strServerURI) {
    if (AllowPlaintextSetting()) return false;
    for (const char* szScheme : {"ssl://", "mqtts://", "wss://"}) {
        if (strServerURI.compare(0, std::strlen(szScheme), szScheme) == 0) return false;
    }
    const size_t nSchemeEnd = strServerURI.find("://");
    const std::string strScheme =
        nSchemeEnd == std::string::npos ? "none (read as tcp://)" : strServerURI.substr(0, nSchemeEnd + 3);
    QV_LOG_ERROR(szExport,
                 "broker URI scheme %s would send the app secret in clear: ssl://, mqtts:// or wss:// expected "
                 "(QUORVANE_ALLOW_PLAINTEXT=1 allows it for local tests); nothing sent",
                 strScheme.c_str());
    return true;
}

int32_t CreateChannel(ChannelLock& channel) {
    const SdkContext context = GetSdkContext();
    if (context.strClientId.empty()) {
        QV_LOG_ERROR("Quorvane_create", "ClientId is empty");
        return QUORVANE_E_NOT_REGISTERED;
    }
    if (context.strServerURI.empty()) {
        QV_LOG_ERROR("Quorvane_create", "ServerURL is empty,sdk not register!");
        return QUORVANE_E_NOT_REGISTERED;
    }
    if (RefusedBrokerUri("Quorvane_create", context.strServerURI)) return QUORVANE_E_NOT_CONFIGURED;
    QV_LOG_INFO("Quorvane_create", "Quorvane Create, ServerURI:%s, ClientId:%s", context.strServerURI.c_str(),
                context.strClientId.c_str());

    // An earlier client is released first, with its connection.
    channel.RetireCurrentClient();
    const int32_t nCode = Manager().createMQTTClient(context.strClientId, context.strServerURI, &ReconnectAfterLoss);
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_create", "createMQTTClient failed, rc = %d", nCode);
        return nCode;
    }
    return QUORVANE_OK;
}

// bWait as for CMQTTClientWrapper::setCallbacks.
int32_t SetChannelCallbacks(void* pContext, ConnectionLostCallback fnConnectionLost,
                            MessageArrivedCallback fnMessageArrived, bool bWait = true) {
    const ClientLease pWrapper = Manager().leaseClient();
    if (!pWrapper) return QUORVANE_E_NO_CLIENT;
    const int rc = pWrapper->setCallbacks(pContext, fnConnectionLost, fnMessageArrived, bWait);
    if (rc != 0) {
        QV_LOG_ERROR("Quorvane_setCallbacks", "setCallbacks failed, rc = %d", rc);
        return MqttResult(rc);
    }
    return QUORVANE_OK;
}

int32_t SubscribeOnClient(CMQTTClientWrapper* pWrapper, const char* szTopic, int32_t nQos) {
    const int rc = pWrapper->subscribe(szTopic, nQos);
    if (rc != 0) {
        QV_LOG_ERROR("Quorvane_subscribe", "subscribe failed, rc = %d.", rc);
        return MqttResult(rc);
    }
    pWrapper->rememberSubscription(szTopic, nQos);
    return QUORVANE_OK;
}

// *pbConnected (when given) tells whether the connect itself succeeded, also when a topic
// could not be subscribed again afterwards.
int32_t ConnectChannel(bool* pbConnected = nullptr) {
    CMQTTClientWrapper* pWrapper = Manager().usableClient();
    if (pWrapper == nullptr) return QUORVANE_E_NO_CLIENT;
    // A second connect would open another socket and TLS session over the live one, which
    // the MQTT library then never closes. Connects run one at a time under the channel's
    // lock, and a live connection can only drop meanwhile, never come up: so a connection
    // seen here is the one to keep.
    if (pWrapper->isConnected()) {
        QV_LOG_INFO("Quorvane_connect", "already connected: nothing to do");
        if (pbConnected != nullptr) *pbConnected = true;
        return QUORVANE_OK;
    }

    const SdkContext context = GetSdkContext();
    // The URI is read again here: a registration since Quorvane_create may have changed it.
    if (!context.strServerURI.empty() && RefusedBrokerUri("Quorvane_connect", context.strServerURI)) {
        return QUORVANE_E_NOT_CONFIGURED;
    }
    // Read before connecting: a disconnect or finish while the connect runs makes this
    // connection one that is not reconnected by itself.
    const uint64_t nEpoch = ChannelEpoch();
    // Session, reliability, time-out and retry values are the record's defaults.
    MQTTConnectParam param;
    param.nKeepAliveInterval = KeepAliveSetting();
    param.strUserName = context.strAppKey;
    param.strPassword = context.strAppSecret;
    param.strServerURI = context.strServerURI;

    bool bSessionPresent = false;
    const int rc = pWrapper->connect(param, &bSessionPresent);
    if (rc != 0) {
        QV_LOG_ERROR("Quorvane_connect", "connect failed, rc = %d", rc);
        return MqttResult(rc);
    }
    pWrapper->setConnectedEpoch(nEpoch);
    if (pbConnected != nullptr) *pbConnected = true;
    if (bSessionPresent) return QUORVANE_OK;

    // The broker holds no session for this client (it restarted without saving its state,
    // or dropped it): what was subscribed through this client is subscribed again. A
    // failure is returned, but the connection stays and the other topics are still tried.
    int32_t nFirstFailure = QUORVANE_OK;
    const std::vector<std::pair<std::string, int>> vecTopics = pWrapper->subscriptions();
    for (const auto& subscription : vecTopics) {
        QV_LOG_INFO("Quorvane_connect", "broker holds no session: subscribing %s again with QoS %d",
                    subscription.first.c_str(), subscription.second);
        const int32_t nCode = SubscribeOnClient(pWrapper, subscription.first.c_str(), subscription.second);
        if (nCode != QUORVANE_OK && nFirstFailure == QUORVANE_OK) nFirstFailure = nCode;
    }
    return nFirstFailure;
}

// After a loss, on the lost client's connection-lost thread once the application's callback
// has returned. Each attempt looks, under the channel's lock, whether the client is still the
// current one and still disconnected: an application that reconnects by itself, from the
// callback or from another thread, never ends up with a second connection.
void ReconnectAfterLoss(CMQTTClientWrapper& lost) {
    if (lost.isConnected()) return;  // the application's callback has connected again
    const uint64_t nEpoch = lost.connectedEpoch();
    ReconnectChannel(nEpoch, lost.closing(), [&lost, nEpoch] {
        ChannelLock channel;
        if (Manager().usableClient() != &lost || ChannelEpoch() != nEpoch) return ReconnectAttempt::Stopped;
        if (lost.isConnected()) return ReconnectAttempt::AlreadyConnected;
        // A connect whose topics could not all be subscribed again counts as connected, as for
        // Quorvane_connect: trying again cannot help. So does one lost again at once, during
        // the subscriptions: the MQTT library reports that loss, which starts anew.
        bool bConnected = false;
        ConnectChannel(&bConnected);
        return bConnected ? ReconnectAttempt::Connected : ReconnectAttempt::Failed;
    });
}

int32_t DisconnectChannel() {
    CMQTTClientWrapper* pWrapper = Manager().usableClient();
    if (pWrapper == nullptr) return QUORVANE_E_NO_CLIENT;
    const int rc = pWrapper->disconnect(kDisconnectTimeoutMs);
    if (rc != 0) {
        QV_LOG_ERROR("Quorvane_disconnect", "disconnect failed, rc = %d, wait 5s for receive message.", rc);
        return MqttResult(rc);
    }
    return QUORVANE_OK;
}

int32_t SubscribeChannel(const char* szTopic, int32_t nQos) {
    if (szTopic == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    if (RefusedTopic("Quorvane_subscribe", szTopic)) return QUORVANE_E_NULL_ARGUMENT;
    ChannelLock channel;
    CMQTTClientWrapper* pWrapper = Manager().usableClient();
    if (pWrapper == nullptr) return QUORVANE_E_NO_CLIENT;
    return SubscribeOnClient(pWrapper, szTopic, nQos);
}

int32_t UnsubscribeChannel(const char* szTopic) {
    if (szTopic == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    if (RefusedTopic("Quorvane_unsubscribe", szTopic)) return QUORVANE_E_NULL_ARGUMENT;
    ChannelLock channel;
    CMQTTClientWrapper* pWrapper = Manager().usableClient();
    if (pWrapper == nullptr) return QUORVANE_E_NO_CLIENT;
    // Forgotten whatever the broker answers: it is not to be subscribed again.
    pWrapper->forgetSubscription(szTopic);
    const int rc = pWrapper->unsubscribe(szTopic);
    if (rc != 0) {
        QV_LOG_ERROR("Quorvane_unsubscribe", "unsubscribe failed, rc = %d.", rc);
        return MqttResult(rc);
    }
    return QUORVANE_OK;
}

}  // namespace

extern "C" {

QUORVANE_API int32_t Quorvane_create(void) {
    if (RefusedInCallback("Quorvane_create", false)) return QUORVANE_E_IN_CALLBACK;
    ChannelLock channel;
    return CreateChannel(channel);
}

QUORVANE_API int32_t Quorvane_setCallbacks(void* pContext, ConnectionLostCallback fnConnectionLost,
                                           MessageArrivedCallback fnMessageArrived) {
    return SetChannelCallbacks(pContext, fnConnectionLost, fnMessageArrived);
}

QUORVANE_API int32_t Quorvane_connect(void) {
    if (RefusedInCallback("Quorvane_connect", true)) return QUORVANE_E_IN_CALLBACK;
    ChannelLock channel;
    return ConnectChannel();
}

QUORVANE_API int32_t Quorvane_destroy(void) {
    if (RefusedInCallback("Quorvane_destroy", false)) return QUORVANE_E_IN_CALLBACK;
    ChannelLock channel;
    channel.RetireCurrentClient();
    return QUORVANE_OK;
}

QUORVANE_API int32_t Quorvane_subscribe(const char* szTopic, int32_t nQos) {
    if (RefusedInCallback("Quorvane_subscribe", true)) return QUORVANE_E_IN_CALLBACK;
    return SubscribeChannel(szTopic, nQos);
}

QUORVANE_API int32_t Quorvane_unsubscribe(const char* szTopic) {
    if (RefusedInCallback("Quorvane_unsubscribe", true)) return QUORVANE_E_IN_CALLBACK;
    return UnsubscribeChannel(szTopic);
}

QUORVANE_API int32_t Quorvane_subscribePrivate(const char* szTicket) {
    if (RefusedInCallback("Quorvane_subscribePrivate", true)) return QUORVANE_E_IN_CALLBACK;
    std::string strTopic;
    const int32_t nCode = BuildChannelTopic(true, szTicket, strTopic);
    return nCode != QUORVANE_OK ? nCode : SubscribeChannel(strTopic.c_str(), kChannelTopicQos);
}

QUORVANE_API int32_t Quorvane_unsubscribePrivate(const char* szTicket) {
    if (RefusedInCallback("Quorvane_unsubscribePrivate", true)) return QUORVANE_E_IN_CALLBACK;
    std::string strTopic;
    const int32_t nCode = BuildChannelTopic(true, szTicket, strTopic);
    return nCode != QUORVANE_OK ? nCode : UnsubscribeChannel(strTopic.c_str());
}

QUORVANE_API int32_t Quorvane_subscribePublic(void) {
    if (RefusedInCallback("Quorvane_subscribePublic", true)) return QUORVANE_E_IN_CALLBACK;
    std::string strTopic;
    const int32_t nCode = BuildChannelTopic(false, nullptr, strTopic);
    return nCode != QUORVANE_OK ? nCode : SubscribeChannel(strTopic.c_str(), kChannelTopicQos);
}

QUORVANE_API int32_t Quorvane_unsubscribePublic(void) {
    if (RefusedInCallback("Quorvane_unsubscribePublic", true)) return QUORVANE_E_IN_CALLBACK;
    std::string strTopic;
    const int32_t nCode = BuildChannelTopic(false, nullptr, strTopic);
    return nCode != QUORVANE_OK ? nCode : UnsubscribeChannel(strTopic.c_str());
}

QUORVANE_API int32_t Quorvane_publish(const char* szTopic, int32_t nPayloadLen, const void* pPayload, int32_t nQos) {
    if (szTopic == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    if (pPayload == nullptr) {
        if (nPayloadLen > 0) QV_LOG_ERROR("Quorvane_publish", "payload is null but its length is %d: nothing sent", nPayloadLen);
        return QUORVANE_E_NULL_ARGUMENT;
    }
    if (RefusedPublishArguments(szTopic, nPayloadLen)) return QUORVANE_E_NULL_ARGUMENT;
    const ClientLease pWrapper = Manager().leaseClient();
    if (!pWrapper) return QUORVANE_E_NO_CLIENT;
    const int rc = pWrapper->publish(szTopic, nPayloadLen, pPayload, nQos);
    if (rc == kPublishWindowFullRc) {
        QV_LOG_ERROR("Quorvane_publish", "publish failed, rc = %d", rc);
        return QUORVANE_E_PUBLISH_WINDOW_FULL;
    }
    if (rc != 0) {
        QV_LOG_ERROR("Quorvane_publish", "publish failed, rc = %d", rc);
        return MqttResult(rc);
    }
    return QUORVANE_OK;
}

QUORVANE_API int32_t Quorvane_connect_ex(const ClientCallbacks* pCallbacks) {
    if (RefusedInCallback("Quorvane_connect_ex", false)) return QUORVANE_E_IN_CALLBACK;
    if (pCallbacks == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    ChannelLock channel;

    int32_t nCode = CreateChannel(channel);
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_connect_ex", "Quorvane Create Failed! rc = %d", nCode);
        return nCode;
    }
    nCode = SetChannelCallbacks(pCallbacks->pContext, pCallbacks->fnConnectionLost, pCallbacks->fnMessageArrived);
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_connect_ex", "Quorvane SetCallbacks Failed! rc = %d", nCode);
        channel.RetireCurrentClient();
        return nCode;
    }
    nCode = ConnectChannel();
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_connect_ex", "Quorvane Connect Failed! rc = %d", nCode);
        channel.RetireCurrentClient();
        return nCode;
    }
    return QUORVANE_OK;
}

QUORVANE_API int32_t Quorvane_disconnect(void) {
    if (RefusedInCallback("Quorvane_disconnect", true)) return QUORVANE_E_IN_CALLBACK;
    EndChannelEpoch();  // before the lock, which a reconnection attempt may hold
    ChannelLock channel;
    return DisconnectChannel();
}

QUORVANE_API int32_t Quorvane_disconnect_ex(void) {
    if (RefusedInCallback("Quorvane_disconnect_ex", false)) return QUORVANE_E_IN_CALLBACK;
    EndChannelEpoch();
    ChannelLock channel;
    int32_t nCode = DisconnectChannel();
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_disconnect_ex", "Quorvane Disconnect Failed! rc = %d", nCode);
        return nCode;
    }
    // Silenced without waiting here: a connection-lost callback may be waiting for this lock.
    // The client's destruction, once the lock is let go, waits for callbacks in progress
    // before this call returns.
    nCode = SetChannelCallbacks(nullptr, nullptr, nullptr, false);
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_disconnect_ex", "Quorvane SetCallbacks Failed! rc = %d", nCode);
        return nCode;
    }
    channel.RetireCurrentClient();
    return QUORVANE_OK;
}

QUORVANE_API int32_t Quorvane_setReconnect(int32_t nMinDelayMs, int32_t nMaxDelayMs) {
    if (SetReconnectDelays(nMinDelayMs, nMaxDelayMs) != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_setReconnect",
                     "invalid delays %d and %d ms: give 0 and 0 (off), or 1 <= min <= max; the setting is unchanged",
                     nMinDelayMs, nMaxDelayMs);
        return QUORVANE_E_NULL_ARGUMENT;
    }
    if (nMaxDelayMs == 0) {
        QV_LOG_INFO("Quorvane_setReconnect", "reconnecting after a loss: off");
    } else {
        QV_LOG_INFO("Quorvane_setReconnect", "reconnecting after a loss: waits from %d ms, doubling up to %d ms",
                    nMinDelayMs, nMaxDelayMs);
    }
    return QUORVANE_OK;
}

QUORVANE_API int32_t Quorvane_isConnected(unsigned char* pbDisconnected) {
    if (pbDisconnected == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    const ClientLease pWrapper = Manager().leaseClient();
    if (!pWrapper) return QUORVANE_E_NULL_ARGUMENT;
    *pbDisconnected = pWrapper->isConnected() ? 0 : 1;
    return QUORVANE_OK;
}

}  // extern "C"
