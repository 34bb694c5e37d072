// Quorvane_strerror: one English sentence for every result code, families decoded.
#include <curl/curl.h>

#include <array>
#include <string>

#include "quorvane.h"

namespace {

// Turns a numeric result code into one English sentence. Quorvane_strerror asks the table of
// single codes first, then tries the four families in turn: FamilyMember cuts the base off the
// code, and the remainder goes to the lookup of that family or gets one fixed sentence. Inside, a
// null pointer means that a lookup has no text; the caller then falls back to a broader sentence,
// and in the end to this one, so the application gets a text for any number. The texts are string
// literals or strings in a table built once and not changed afterwards, so the application must
// not free them.
constexpr const char* kUnknown = "unknown result code";

// Codes of the library's own, outside the families.
const char* OwnCodeText(int32_t nCode) {
    switch (nCode) {
        case QUORVANE_OK: return "success";
        // Several exports share this code for different causes: Quorvane_isConnected returns it
        // when there is no client to lease, Quorvane_setReconnect when the delays are rejected.
        // The sentence has to name these cases, since the code alone cannot tell them apart.
        case QUORVANE_E_NULL_ARGUMENT:
            return "a required argument is null (Quorvane_isConnected: or no MQTT client exists; "
                   "Quorvane_setReconnect: the delays are invalid, give 0 and 0 or 1 <= min <= max)";
        // The checks behind this code are spread out: CheckExportSettings tests key, secret and
        // base URL, BuildChannelTopic only the app key, and RefusedBrokerUri the scheme. A change
        // to one of them needs a matching change here.
        case QUORVANE_E_NOT_CONFIGURED:
            return "a setting the operation needs is missing or unsafe: a base URL that does not start with "
                   "https://; for the alias, tag and permission calls also an empty app key, app secret or base URL; "
                   "for the topic calls an empty app key; for creating or connecting the MQTT client a broker URI "
                   "whose scheme is not ssl://, mqtts:// or wss:// (Quorvane_register sends an empty app key or "
                   "secret to the platform, which answers 40401)";
        case QUORVANE_E_NOT_REGISTERED:
            return "not registered: there is no client identifier or broker URI; call Quorvane_register first";
        case QUORVANE_E_NO_CLIENT: return "no MQTT client exists; call Quorvane_connect_ex or Quorvane_create first";
        case QUORVANE_E_IN_CALLBACK:
            return "this function may not be called from inside one of the library's callbacks; nothing was "
                   "changed: call it from an application thread";
        // Quorvane_publish picks this case out before it calls MqttResult, so a full window has a
        // sentence of its own and does not appear as a member of the MQTT family.
        case QUORVANE_E_PUBLISH_WINDOW_FULL:
            return "the in-flight window of the message's QoS stayed full for 10 s: the broker acknowledges none of "
                   "the messages in flight, or does not complete QoS 2 (RabbitMQ: publish at QoS 1 there); the "
                   "message was not sent";
        case QUORVANE_E_BAD_RESPONSE:
            return "the platform's answer is not JSON or has no usable status (or the platform answered with status 1)";
        case QUORVANE_E_BAD_MEMBER:
            return "the platform's answer lacks a member the operation needs, or it has the wrong type (or the "
                   "platform answered with status 2)";
        case QUORVANE_E_NO_MEMORY: return "memory could not be obtained";
        // Null tells Quorvane_strerror to go on with the families.
        default: return nullptr;
    }
}

// 20000 + |rc|. The sign of the MQTT library's code is lost, so a broker refusal n (CONNACK
// 1..5, or 128 for a refused subscription) and the library's own error -n share one code:
// where both exist, both readings are given.
const char* MqttText(int32_t n) {
    // n is the magnitude only. For example 20005 arrives as 5, which may have been CONNACK 5 or
    // library code -5, so case 5 gives both.
    switch (n) {
        case 1:
            return "MQTT: the broker cannot be reached, or the TLS handshake failed (the certificate is not "
                   "trusted or does not match the host name, or the broker offers no TLS 1.2 or later), or the "
                   "broker closed the connection, as mosquitto answers a subscription to a filter it finds invalid "
                   "(library code -1; the log names which), or the broker refused the protocol version (CONNACK 1)";
        case 2:
            return "MQTT: the broker rejected the client identifier (CONNACK 2), or the MQTT library's persistence "
                   "failed (library code -2)";
        case 3:
            return "MQTT: the broker is unavailable (CONNACK 3), or the client is not connected (library code -3)";
        case 4:
            return "MQTT: the broker refused the user name or password (CONNACK 4, as RabbitMQ answers wrong "
                   "credentials), or too many messages are in flight (library code -4)";
        case 5:
            return "MQTT: the broker says not authorised (CONNACK 5, as mosquitto and aedes answer a wrong app key "
                   "or secret, or its ACL forbids it), or a text is not valid UTF-8 (library code -5)";
        case 6: return "MQTT: a parameter the MQTT library needs is null (library code -6)";
        case 7: return "MQTT: the topic name was truncated (library code -7)";
        case 8: return "MQTT: a structure passed to the MQTT library is malformed (library code -8)";
        case 9: return "MQTT: the QoS is not 0, 1 or 2 (library code -9)";
        case 10: return "MQTT: the MQTT library was built without TLS support (library code -10)";
        case 11: return "MQTT: the MQTT version is not supported (library code -11)";
        case 14:
            return "MQTT: the MQTT library does not know the broker URI's scheme (library code -14; reached only "
                   "with QUORVANE_ALLOW_PLAINTEXT=1, since other schemes than ssl://, mqtts:// and wss:// are "
                   "refused with 10002 before)";
        case 15: return "MQTT: an option does not suit the MQTT version (library code -15)";
        case 16: return "MQTT: a call made for another MQTT version (library code -16)";
        case 17: return "MQTT: the will topic is empty (library code -17)";
        case 128: return "MQTT: the broker refused the subscription (SUBACK 128, for example for a topic its ACL forbids)";
        // Numbers without a case, such as 12 or 13, leave the choice to the caller, which puts the
        // family's general sentence in place of null.
        default: return nullptr;
    }
}

// 40000 + |status|: the well-known statuses; any other gets the family's sentence.
const char* PlatformStatusText(int32_t nStatus) {
    switch (nStatus) {
        case 400: return "the platform refused the request as malformed (status 400)";
        case 401: return "the platform refused the app key or app secret (status 401)";
        case 403: return "the platform does not allow this request for this app (status 403)";
        case 404: return "the platform does not know this client or path (status 404): register again";
        case 429:
            return "the platform, or a gateway in front of it, refused the request as one too many (status 429, "
                   "or an answer without a status that came with HTTP status 429)";
        case 500: return "the platform failed (status 500); its message is in the log";
        case 503: return "the platform is unavailable (status 503)";
        default:
            return "the platform refused the request with a status of its own, or answered without a status with "
                   "that HTTP status (a gateway in front of it); its message is in the log";
    }
}

// 60000 + |rc|: libcurl's own text for every code it knows, made once (thread-safe static).
const char* TransportText(int32_t n) {
    static const std::array<std::string, CURL_LAST> texts = [] {
        std::array<std::string, CURL_LAST> out;
        for (int i = 1; i < CURL_LAST; ++i) {
            out[static_cast<size_t>(i)] =
                std::string("HTTPS request to the platform failed: ") + curl_easy_strerror(static_cast<CURLcode>(i));
        }
        // What some codes also mean in this library.
        out[CURLE_UNSUPPORTED_PROTOCOL] +=
            " (the platform redirected to a URL other than https://, which is not followed)";
        out[CURLE_FAILED_INIT] += " (no transfer could be set up)";
        out[CURLE_COULDNT_CONNECT] += " (also: a required argument of the transport is missing)";
        out[CURLE_URL_MALFORMAT] += " (also: the library is not initialised, so there is no base URL)";
        out[CURLE_WRITE_ERROR] += " (also: the platform's answer was longer than 16 MiB)";
        out[CURLE_COULDNT_RESOLVE_PROXY] +=
            " (also: the proxy setting is not a proxy URL the library can read; the log says why)";
        out[CURLE_TOO_MANY_REDIRECTS] += " (the platform redirected more than 5 times: a redirect loop)";
        out[CURLE_SSL_CERTPROBLEM] += " (also: the client certificate or key file cannot be read; the log names it)";
        return out;
    }();
    if (n < 1 || n >= CURL_LAST) return nullptr;
    return texts[static_cast<size_t>(n)].c_str();
}

// The part of nCode past a family's base, or -1 when nCode is not in [base + 1, base + 9999].
int32_t FamilyMember(int32_t nCode, int32_t nBase) {
    // Both ends are exclusive: with base 20000, 20001 gives 1 and 29999 gives 9999, while 20000
    // and 30000 give -1. A bare base therefore belongs to no family.
    return nCode > nBase && nCode < nBase + 10000 ? nCode - nBase : -1;
}

}  // namespace

extern "C" {

QUORVANE_API const char* Quorvane_strerror(int32_t nCode) {
    // Single codes go first, so one that also lies within a family's range keeps its own sentence.
    // That is why the two texts about a bad answer also mention platform status 1 and 2.
    if (const char* szOwn = OwnCodeText(nCode)) return szOwn;
    const char* szText = nullptr;
    int32_t n = 0;
    // Each condition stores the remainder in n and tests it; -1 passes on to the next family. For
    // example 40401 fails the two MQTT ranges, then gives 401 with the platform base and reaches
    // the sentence about the app key or secret.
    if ((n = FamilyMember(nCode, QUORVANE_E_MQTT_BASE)) > 0) {
        szText = MqttText(n);
        if (szText == nullptr) szText = "MQTT: the MQTT library failed with a code of its own (the part past 20000)";
    } else if ((n = FamilyMember(nCode, QUORVANE_E_MQTT_CREATE_BASE)) > 0) {
        // Here n serves only as the range test; the library's code is not decoded, and the
        // sentence tells the reader where to find it.
        szText = "creating the MQTT client failed: the broker URI or client identifier the platform assigned is "
                 "unusable (the part past 30000 is the MQTT library's code)";
    } else if ((n = FamilyMember(nCode, QUORVANE_E_PLATFORM_STATUS_BASE)) > 0) {
        szText = PlatformStatusText(n);
    } else if ((n = FamilyMember(nCode, QUORVANE_E_TRANSPORT_BASE)) > 0) {
        szText = TransportText(n);
    }
    // Null gets this far for a code outside all the ranges, a negative one included, and for a
    // transport number that libcurl's table does not hold.
    return szText != nullptr ? szText : kUnknown;
}

}  // extern "C"
