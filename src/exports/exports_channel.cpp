// Exported message-channel functions that open and close the channel: the MQTT client, its
// callbacks, connect, disconnect, destroy, their shortcuts, the connection state and the
// reconnection setting. Each is one call of the channel's state machine (MQTTClientManager.h).
#include <chrono>
#include <string>

#include "ExportChecks.h"
#include "LogPrint.h"
#include "MQTTClientManager.h"
#include "Reconnect.h"
#include "SdkContext.h"
#include "Trampolines.h"
#include "quorvane.h"

namespace {

CMQTTClientManager& Manager() { return CMQTTClientManager::Instance(); }

int32_t CreateChannel(uint64_t* pnId = nullptr) {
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
    // An earlier client is silenced and disconnected first.
    return Manager().create(context.strClientId, context.strServerURI, pnId);
}

int32_t SetChannelCallbacks(void* pContext, ConnectionLostCallback fnConnectionLost,
                            MessageArrivedCallback fnMessageArrived, uint64_t nId = 0) {
    return Manager().setCallbacks(pContext, fnConnectionLost, fnMessageArrived, nId);
}

int32_t ConnectChannel(uint64_t nId = 0) {
    bool bConnected = false;
    return Manager().connect(&bConnected, nId);
}

int32_t DisconnectChannel() {
    const int32_t nCode = Manager().disconnect();
    if (nCode == QUORVANE_E_NO_CLIENT) return nCode;
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_disconnect", "disconnect failed, rc = %d, wait 5s for receive message.", nCode);
    }
    return nCode;
}

}  // namespace

bool RefusedInCallback(const char* szExport, bool bAllowedWhenConnectionLost) {
    const CallbackKind eKind = CurrentCallback();
    if (eKind == CallbackKind::None) return false;
    if (eKind == CallbackKind::ConnectionLost && bAllowedWhenConnectionLost) return false;
    QV_LOG_ERROR(szExport, "called from the %s callback: call %s from an application thread",
                 eKind == CallbackKind::MessageArrived ? "message" : "connection-lost", szExport);
    return true;
}

extern "C" {

QUORVANE_API int32_t Quorvane_create(void) {
    if (RefusedInCallback("Quorvane_create", false)) return QUORVANE_E_IN_CALLBACK;
    return CreateChannel();
}

QUORVANE_API int32_t Quorvane_setCallbacks(void* pContext, ConnectionLostCallback fnConnectionLost,
                                           MessageArrivedCallback fnMessageArrived) {
    return SetChannelCallbacks(pContext, fnConnectionLost, fnMessageArrived);
}

QUORVANE_API int32_t Quorvane_connect(void) {
    if (RefusedInCallback("Quorvane_connect", true)) return QUORVANE_E_IN_CALLBACK;
    return ConnectChannel();
}

QUORVANE_API int32_t Quorvane_destroy(void) {
    if (RefusedInCallback("Quorvane_destroy", false)) return QUORVANE_E_IN_CALLBACK;
    Manager().destroy();
    return QUORVANE_OK;
}

QUORVANE_API int32_t Quorvane_connect_ex(const ClientCallbacks* pCallbacks) {
    if (RefusedInCallback("Quorvane_connect_ex", false)) return QUORVANE_E_IN_CALLBACK;
    if (pCallbacks == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    // Each step acts on the client the first one made: one that another thread replaced
    // meanwhile answers 10004, and the client of that other thread is left alone.
    uint64_t nId = 0;
    int32_t nCode = CreateChannel(&nId);
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_connect_ex", "Quorvane Create Failed! rc = %d", nCode);
        return nCode;
    }
    nCode = SetChannelCallbacks(pCallbacks->pContext, pCallbacks->fnConnectionLost, pCallbacks->fnMessageArrived, nId);
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_connect_ex", "Quorvane SetCallbacks Failed! rc = %d", nCode);
        Manager().destroy(nId);
        return nCode;
    }
    nCode = ConnectChannel(nId);
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_connect_ex", "Quorvane Connect Failed! rc = %d", nCode);
        Manager().destroy(nId);
        return nCode;
    }
    return QUORVANE_OK;
}

QUORVANE_API int32_t Quorvane_disconnect(void) {
    if (RefusedInCallback("Quorvane_disconnect", true)) return QUORVANE_E_IN_CALLBACK;
    return DisconnectChannel();
}

QUORVANE_API int32_t Quorvane_disconnect_ex(void) {
    if (RefusedInCallback("Quorvane_disconnect_ex", false)) return QUORVANE_E_IN_CALLBACK;
    // The disconnect's drain and the destruction's wait share the call's bound of 1 s.
    const auto tpLatest = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
    int32_t nCode = DisconnectChannel();
    if (nCode != QUORVANE_OK) {
        QV_LOG_ERROR("Quorvane_disconnect_ex", "Quorvane Disconnect Failed! rc = %d", nCode);
        return nCode;
    }
    nCode = SetChannelCallbacks(nullptr, nullptr, nullptr);
    if (nCode != QUORVANE_OK && nCode != QUORVANE_E_NO_CLIENT) {
        QV_LOG_ERROR("Quorvane_disconnect_ex", "Quorvane SetCallbacks Failed! rc = %d", nCode);
        return nCode;
    }
    Manager().destroy(0, tpLatest);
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
    Manager().wakeReconnection();
    return QUORVANE_OK;
}

QUORVANE_API int32_t Quorvane_isConnected(unsigned char* pbDisconnected) {
    if (pbDisconnected == nullptr) return QUORVANE_E_NULL_ARGUMENT;
    bool bConnected = false;
    const int32_t nCode = Manager().isConnected(&bConnected);
    if (nCode != QUORVANE_OK) return nCode;
    *pbDisconnected = bConnected ? 0 : 1;
    return QUORVANE_OK;
}

}  // extern "C"
