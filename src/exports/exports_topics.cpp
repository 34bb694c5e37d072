// Exported message-channel functions on topics: subscribe and unsubscribe in their three
// forms (a topic of the application's, the public topic, a ticket's private topic) and publish.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ClientInfo.h"
#include "ExportChecks.h"
#include "LogPrint.h"
#include "MQTTClientManager.h"
#include "SdkContext.h"
#include "Utf8ToAnsi.h"
#include "quorvane.h"

namespace {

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

// A topic the MQTT library would send on and the broker punish by closing the connection.
bool RefusedTopic(const char* szExport, const char* szTopic) {
    if (*szTopic != '\0') return false;
    QV_LOG_ERROR(szExport, "topic is empty: nothing sent");
    return true;
}

// Publishing needs a topic name, not a filter, a payload of a sound length and a QoS of
// MQTT's. Returns the code to answer with, or 0.
int32_t RefusedPublishArguments(const char* szTopic, int32_t nPayloadLen, int32_t nQos) {
    const char* szReason = nullptr;
    int32_t nCode = QUORVANE_E_NULL_ARGUMENT;
    if (*szTopic == '\0') szReason = "topic is empty";
    else if (std::strpbrk(szTopic, "+#") != nullptr) szReason = "topic holds a wildcard (+ or #)";
    else if (nPayloadLen < 0) szReason = "payload length is negative";
    else if (nQos < 0 || nQos > 2) szReason = "QoS is not 0, 1 or 2", nCode = MqttResult(MQTTCLIENT_BAD_QOS);
    // Well-formed UTF-8, as MQTT requires of a topic: the MQTT library refuses anything else,
    // which it would do only once the message is queued.
    else if (Utf8Identifier(szTopic) != szTopic) {
        szReason = "topic is not UTF-8";
        nCode = MqttResult(MQTTCLIENT_BAD_UTF8_STRING);
    }
    if (szReason == nullptr) return QUORVANE_OK;
    QV_LOG_ERROR("Quorvane_publish", "%s: nothing sent (topic [%s], payload length %d, QoS %d)", szReason, szTopic,
                 nPayloadLen, nQos);
    return nCode;
}

int32_t SubscribeChannel(const char* szTopic, int32_t nQos) {
    if (szTopic == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    if (RefusedTopic("Quorvane_subscribe", szTopic)) return QUORVANE_E_NULL_ARGUMENT;
    return Manager().subscribe(szTopic, nQos);
}

int32_t UnsubscribeChannel(const char* szTopic) {
    if (szTopic == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    if (RefusedTopic("Quorvane_unsubscribe", szTopic)) return QUORVANE_E_NULL_ARGUMENT;
    return Manager().unsubscribe(szTopic);
}

}  // namespace

extern "C" {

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
    const int32_t nRefused = RefusedPublishArguments(szTopic, nPayloadLen, nQos);
    if (nRefused != QUORVANE_OK) return nRefused;
    const int32_t rc = Manager().publish(szTopic, nPayloadLen, pPayload, nQos);
    if (rc == QUORVANE_OK || rc == QUORVANE_E_NO_CLIENT) return rc;
    QV_LOG_ERROR("Quorvane_publish", "publish failed, rc = %d", rc);
    if (rc == QUORVANE_E_PUBLISH_WINDOW_FULL || rc == QUORVANE_E_NO_MEMORY) return rc;
    return MqttResult(rc);
}

}  // extern "C"
