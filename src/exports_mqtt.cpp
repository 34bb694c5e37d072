// Exported message-channel functions: the MQTT client, its callbacks, topics and publishing,
// and the connection shortcuts.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "ClientInfo.h"
#include "LogPrint.h"
#include "MQTTClientManager.h"
#include "SdkContext.h"
#include "quorvane.h"

namespace {

// Drives the one MQTT client held by the manager and turns its outcomes into result codes. Create
// needs the client id and server URI in the shared context, and connect also takes the app key and
// secret from there. The working order is create, set callbacks, connect, then subscribe or
// publish; the _ex pair bundles the opening and closing steps. Calls fetch the client from the
// manager each time instead of keeping a pointer, and non-zero results of the client pass through
// MqttResult.
constexpr int kDisconnectTimeoutMs = 10000;
constexpr int32_t kChannelTopicQos = 2;

CMQTTClientManager& Manager() { return CMQTTClientManager::Instance(); }

// printf into a string of whatever length the result needs.
std::string FormatText(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: the first pass only measures, the second writes into a string of that size.
// "/%s/%d" with "abc" and 3 measures 6, so the string is resized to 6 characters.
std::string FormatText(const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    va_list argsCopy;
    // The measuring pass uses up args, so the copy for the writing pass has to be taken before it.
    va_copy(argsCopy, args);
    const int nLen = std::vsnprintf(nullptr, 0, szFormat, args);
    va_end(args);
    std::string strText;
    // A negative length reports a formatting error; like a length of 0 it yields an empty string.
    if (nLen > 0) {
        strText.resize(static_cast<size_t>(nLen));
        // vsnprintf counts the closing NUL in its limit. For 6 characters it is given 7, and the
        // NUL lands on the string's own terminator; without the + 1 the last character would be
        // lost.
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
    // With the key "k1" and the ticket "t9" the private topic is "/k1/ticket/t9"; the public one
    // is "/k1/" followed by the client type number. strTopic is written only on success.
    strTopic = bPrivate ? FormatText("/%s/ticket/%s", strAppKey.c_str(), szTicket)
                        : FormatText("/%s/%d", strAppKey.c_str(), static_cast<int>(GetClientType()));
    return QUORVANE_OK;
}

// What subscribe and unsubscribe check before touching the client: 10001 for a null
// topic, 10004 without a usable client, else 0 with the client in ppWrapper.
int32_t TopicCallPreconditions(const char* szTopic, CMQTTClientWrapper** ppWrapper) {
    if (szTopic == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    *ppWrapper = Manager().usableClient();
    return *ppWrapper != nullptr ? QUORVANE_OK : QUORVANE_E_NO_CLIENT;
}

}  // namespace

extern "C" {

QUORVANE_API int32_t Quorvane_create(void) {
    // A copy, so that the checks, the log line and the creation below all work on the same values.
    const SdkContext context = GetSdkContext();
    if (context.strClientId.empty()) {
        QV_LOG_ERROR("Quorvane_create", "ClientId is empty");
        return QUORVANE_E_NOT_REGISTERED;
    }
    if (context.strServerURI.empty()) {
        QV_LOG_ERROR("Quorvane_create", "ServerURL is empty,sdk not register!");
        return QUORVANE_E_NOT_REGISTERED;
    }
    QV_LOG_INFO("Quorvane_create", "Quorvane Create, ServerURI:%s, ClientId:%s", context.strServerURI.c_str(),
                context.strClientId.c_str());

    const int32_t nCode = Manager().createMQTTClient(context.strClientId, context.strServerURI);
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_create", "createMQTTClient failed, rc = %d", nCode);
        return nCode;
    }
    return QUORVANE_OK;
}

// Needs a client, so create comes first. The pointers are handed on without a null check, because
// Quorvane_disconnect_ex passes three nulls to clear the callbacks.
QUORVANE_API int32_t Quorvane_setCallbacks(void* pContext, ConnectionLostCallback fnConnectionLost,
                                           MessageArrivedCallback fnMessageArrived) {
    CMQTTClientWrapper* pWrapper = Manager().usableClient();
    if (pWrapper == nullptr) return QUORVANE_E_NO_CLIENT;
    const int rc = pWrapper->setCallbacks(pContext, fnConnectionLost, fnMessageArrived);
    if (rc != 0) {
        QV_LOG_ERROR("Quorvane_setCallbacks", "setCallbacks failed, rc = %d", rc);
        return MqttResult(rc);
    }
    return QUORVANE_OK;
}

// Logs in with the app key as user name and the app secret as password. Key, secret and server URI
// are read from the context at this moment, so a change made since create takes effect here.
QUORVANE_API int32_t Quorvane_connect(void) {
    CMQTTClientWrapper* pWrapper = Manager().usableClient();
    if (pWrapper == nullptr) return QUORVANE_E_NO_CLIENT;

    const SdkContext context = GetSdkContext();
    // Keep-alive, session, reliability, time-out and retry values are the record's defaults.
    MQTTConnectParam param;
    param.strUserName = context.strAppKey;
    param.strPassword = context.strAppSecret;
    param.strServerURI = context.strServerURI;

    const int rc = pWrapper->connect(param);
    if (rc != 0) {
        QV_LOG_ERROR("Quorvane_connect", "connect failed, rc = %d", rc);
        return MqttResult(rc);
    }
    return QUORVANE_OK;
}

// Reports success in every case, which is why the clean-up paths below can drop its result.
QUORVANE_API int32_t Quorvane_destroy(void) {
    Manager().destroyMQTTClient();
    return QUORVANE_OK;
}

// nQos goes to the client unchanged; MQTT defines the levels 0, 1 and 2.
QUORVANE_API int32_t Quorvane_subscribe(const char* szTopic, int32_t nQos) {
    CMQTTClientWrapper* pWrapper = nullptr;
    const int32_t nCode = TopicCallPreconditions(szTopic, &pWrapper);
    if (nCode != QUORVANE_OK) return nCode;
    const int rc = pWrapper->subscribe(szTopic, nQos);
    if (rc != 0) {
        QV_LOG_ERROR("Quorvane_subscribe", "subscribe failed, rc = %d.", rc);
        return MqttResult(rc);
    }
    return QUORVANE_OK;
}

QUORVANE_API int32_t Quorvane_unsubscribe(const char* szTopic) {
    CMQTTClientWrapper* pWrapper = nullptr;
    const int32_t nCode = TopicCallPreconditions(szTopic, &pWrapper);
    if (nCode != QUORVANE_OK) return nCode;
    const int rc = pWrapper->unsubscribe(szTopic);
    if (rc != 0) {
        QV_LOG_ERROR("Quorvane_unsubscribe", "unsubscribe failed, rc = %d.", rc);
        return MqttResult(rc);
    }
    return QUORVANE_OK;
}

// The topic is built before the client is looked up, so with neither an app key nor a client the
// caller gets QUORVANE_E_NOT_CONFIGURED, not QUORVANE_E_NO_CLIENT.
QUORVANE_API int32_t Quorvane_subscribePrivate(const char* szTicket) {
    std::string strTopic;
    const int32_t nCode = BuildChannelTopic(true, szTicket, strTopic);
    return nCode != QUORVANE_OK ? nCode : Quorvane_subscribe(strTopic.c_str(), kChannelTopicQos);
}

// Rebuilds the topic from the current app key, so it names the earlier subscription only while key
// and ticket are the same as they were then.
QUORVANE_API int32_t Quorvane_unsubscribePrivate(const char* szTicket) {
    std::string strTopic;
    const int32_t nCode = BuildChannelTopic(true, szTicket, strTopic);
    return nCode != QUORVANE_OK ? nCode : Quorvane_unsubscribe(strTopic.c_str());
}

// The null ticket is fine here: BuildChannelTopic looks at it only for the private form.
QUORVANE_API int32_t Quorvane_subscribePublic(void) {
    std::string strTopic;
    const int32_t nCode = BuildChannelTopic(false, nullptr, strTopic);
    return nCode != QUORVANE_OK ? nCode : Quorvane_subscribe(strTopic.c_str(), kChannelTopicQos);
}

QUORVANE_API int32_t Quorvane_unsubscribePublic(void) {
    std::string strTopic;
    const int32_t nCode = BuildChannelTopic(false, nullptr, strTopic);
    return nCode != QUORVANE_OK ? nCode : Quorvane_unsubscribe(strTopic.c_str());
}

// A null payload is refused even when nPayloadLen is 0, so an empty message still needs a non-null
// pointer.
QUORVANE_API int32_t Quorvane_publish(const char* szTopic, int32_t nPayloadLen, const void* pPayload, int32_t nQos) {
    if (szTopic == nullptr || pPayload == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    CMQTTClientWrapper* pWrapper = Manager().usableClient();
    if (pWrapper == nullptr) return QUORVANE_E_NO_CLIENT;
    const int rc = pWrapper->publish(szTopic, nPayloadLen, pPayload, nQos);
    if (rc != 0) {
        QV_LOG_ERROR("Quorvane_publish", "publish failed, rc = %d", rc);
        return MqttResult(rc);
    }
    return QUORVANE_OK;
}

// Callbacks are set before connecting, so that a message or a loss right after the connection
// finds them in place. Once create has succeeded, a failure of a later step destroys the client
// again, and the caller gets the code of the step that failed.
QUORVANE_API int32_t Quorvane_connect_ex(const ClientCallbacks* pCallbacks) {
    if (pCallbacks == nullptr) return QUORVANE_E_NULL_ARGUMENT;

    int32_t nCode = Quorvane_create();
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_connect_ex", "Quorvane Create Failed! rc = %d", nCode);
        return nCode;
    }
    nCode = Quorvane_setCallbacks(pCallbacks->pContext, pCallbacks->fnConnectionLost, pCallbacks->fnMessageArrived);
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_connect_ex", "Quorvane SetCallbacks Failed! rc = %d", nCode);
        Quorvane_destroy();
        return nCode;
    }
    nCode = Quorvane_connect();
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_connect_ex", "Quorvane Connect Failed! rc = %d", nCode);
        Quorvane_destroy();
        return nCode;
    }
    return QUORVANE_OK;
}

// Ends the connection only; the client is not destroyed here, which is left to Quorvane_destroy or
// Quorvane_disconnect_ex.
QUORVANE_API int32_t Quorvane_disconnect(void) {
    CMQTTClientWrapper* pWrapper = Manager().usableClient();
    if (pWrapper == nullptr) return QUORVANE_E_NO_CLIENT;
    const int rc = pWrapper->disconnect(kDisconnectTimeoutMs);
    if (rc != 0) {
        QV_LOG_ERROR("Quorvane_disconnect", "disconnect failed, rc = %d, wait 5s for receive message.", rc);
        return MqttResult(rc);
    }
    return QUORVANE_OK;
}

// Stops at the first failure. If the disconnect fails, neither the callbacks nor the client have
// been touched by the later steps, and the caller can try again or call Quorvane_destroy.
QUORVANE_API int32_t Quorvane_disconnect_ex(void) {
    int32_t nCode = Quorvane_disconnect();
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_disconnect_ex", "Quorvane Disconnect Failed! rc = %d", nCode);
        return nCode;
    }
    // Has to come before the destroy, since setting callbacks needs a usable client.
    nCode = Quorvane_setCallbacks(nullptr, nullptr, nullptr);
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_disconnect_ex", "Quorvane SetCallbacks Failed! rc = %d", nCode);
        return nCode;
    }
    Quorvane_destroy();
    return QUORVANE_OK;
}

QUORVANE_API int32_t Quorvane_isConnected(unsigned char* pbDisconnected) {
    if (pbDisconnected == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    CMQTTClientWrapper* pWrapper = Manager().usableClient();
    if (pWrapper == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    *pbDisconnected = pWrapper->isConnected() ? 0 : 1;
    return QUORVANE_OK;
}

}  // extern "C"
