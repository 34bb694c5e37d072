// One client of the MQTT library together with the application's callbacks and context.
#pragma once

#include <MQTTClient.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "quorvane.h"

// What Quorvane_connect hands to CMQTTClientWrapper::connect; lives for the length of the call.
struct MQTTConnectParam {
    int32_t nKeepAliveInterval = 60;  // seconds
    int32_t nCleanSession = 0;
    int32_t nReliable = 0;
    std::string strUserName;  // the app key
    std::string strPassword;  // the app secret; never logged
    int32_t nConnectTimeout = 20;  // seconds
    int32_t nRetryInterval = 10;   // seconds
    std::string strServerURI;
};

class CMQTTClientWrapper {
public:
    CMQTTClientWrapper(const std::string& strClientIdIn, const std::string& strServerURIIn);
    // Silences the callbacks (waiting for one in progress), closes a connection that is
    // still open and destroys the MQTT client.
    ~CMQTTClientWrapper();
    CMQTTClientWrapper(const CMQTTClientWrapper&) = delete;
    CMQTTClientWrapper& operator=(const CMQTTClientWrapper&) = delete;

    // MQTTClient_create without persistence; returns the MQTT library's code.
    int create();
    bool hasClient() const { return hClient != nullptr; }

    // Store the application's callbacks and context. The trampolines are registered with
    // the MQTT library the first time only: they and their context never change, and the
    // MQTT library must not have its callbacks replaced while its thread delivers.
    // Returns the MQTT library's code.
    int setCallbacks(void* pContextIn, ConnectionLostCallback fnConnectionLostIn,
                     MessageArrivedCallback fnMessageArrivedIn);
    int connect(const MQTTConnectParam& param);
    int disconnect(int nTimeoutMs);
    int subscribe(const char* szTopic, int nQos);
    int unsubscribe(const char* szTopic);
    int publish(const char* szTopic, int nPayloadLen, const void* pPayload, int nQos);
    bool isConnected();

    // Trampolines registered with the MQTT library; its context is the wrapper.
    static void on_connectionLost(void* context, char* cause);
    static int on_messageArrived(void* context, char* topicName, int topicLen, MQTTClient_message* message);
    static void on_deliveryComplete(void* context, MQTTClient_deliveryToken dt);

private:
    int registerTrampolines();

    MQTTClient hClient = nullptr;
    const std::string strClientId;
    // Written on the application's thread, read on the MQTT library's threads: both under
    // mtxCallbacks, which the trampolines also hold while the application's callback runs,
    // so that once setCallbacks has returned nothing reaches the callbacks it replaced.
    // Recursive, so that a callback may itself call setCallbacks.
    ConnectionLostCallback fnConnectionLost = nullptr;
    MessageArrivedCallback fnMessageArrived = nullptr;
    void* pContext = nullptr;
    const std::string strServerURI;

    std::recursive_mutex mtxCallbacks;
    bool bTrampolinesRegistered = false;  // application thread only
};
