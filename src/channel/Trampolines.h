// The functions the MQTT library calls back, with a client's id as their context: a call for
// a client that is gone finds nothing, acknowledges what it was given and returns.
#pragma once

#include <MQTTClient.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Which of the library's callbacks the calling thread is inside, if any.
enum class CallbackKind { None, ConnectionLost, MessageArrived };
CallbackKind CurrentCallback();

// Marks the calling thread as inside a callback while the application's code runs.
class CallbackMark {
public:
    explicit CallbackMark(CallbackKind eKind);
    ~CallbackMark();
    CallbackMark(const CallbackMark&) = delete;
    CallbackMark& operator=(const CallbackMark&) = delete;

private:
    CallbackKind ePrevious;
};

// A client id as the MQTT library's context pointer, and back.
inline void* TrampolineContext(uint64_t nId) { return reinterpret_cast<void*>(static_cast<uintptr_t>(nId)); }
inline uint64_t TrampolineId(void* pContext) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pContext)); }

void OnConnectionLost(void* context, char* cause);
int OnMessageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message);
void OnDeliveryComplete(void* context, MQTTClient_deliveryToken dt);
int OnSslError(const char* str, size_t len, void* u);

// What OpenSSL reported during the current connect of client nId.
void ClearSslErrors(uint64_t nId);
std::string SslErrors(uint64_t nId);
