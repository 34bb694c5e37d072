// Exported message-channel functions (placeholder bodies until the MQTT module lands).
#include "quorvane.h"

extern "C" {
QUORVANE_API int32_t Quorvane_create(void) { return QUORVANE_E_NOT_REGISTERED; }
QUORVANE_API int32_t Quorvane_setCallbacks(void*, ConnectionLostCallback, MessageArrivedCallback) {
    return QUORVANE_E_NO_CLIENT;
}
QUORVANE_API int32_t Quorvane_connect(void) { return QUORVANE_E_NO_CLIENT; }
QUORVANE_API int32_t Quorvane_destroy(void) { return QUORVANE_OK; }
QUORVANE_API int32_t Quorvane_subscribe(const char*, int32_t) { return QUORVANE_E_NO_CLIENT; }
QUORVANE_API int32_t Quorvane_unsubscribe(const char*) { return QUORVANE_E_NO_CLIENT; }
QUORVANE_API int32_t Quorvane_subscribePrivate(const char*) { return QUORVANE_E_NO_CLIENT; }
QUORVANE_API int32_t Quorvane_unsubscribePrivate(const char*) { return QUORVANE_E_NO_CLIENT; }
QUORVANE_API int32_t Quorvane_subscribePublic(void) { return QUORVANE_E_NO_CLIENT; }
QUORVANE_API int32_t Quorvane_unsubscribePublic(void) { return QUORVANE_E_NO_CLIENT; }
QUORVANE_API int32_t Quorvane_publish(const char*, int32_t, const void*, int32_t) { return QUORVANE_E_NO_CLIENT; }
QUORVANE_API int32_t Quorvane_connect_ex(const ClientCallbacks*) { return QUORVANE_E_NOT_REGISTERED; }
QUORVANE_API int32_t Quorvane_disconnect(void) { return QUORVANE_E_NO_CLIENT; }
QUORVANE_API int32_t Quorvane_disconnect_ex(void) { return QUORVANE_E_NO_CLIENT; }
QUORVANE_API int32_t Quorvane_isConnected(unsigned char*) { return QUORVANE_E_NULL_ARGUMENT; }
}
