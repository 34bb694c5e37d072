// The process-wide settings record and the library settings no exported function carries.
#pragma once

#include <string>

#include "TlsSettings.h"  // CaBundlePathSetting, ClientCertPathSetting, ClientKeyPathSetting

struct SdkContext {
    std::string strPlatformDomain;  // base URL of the client API (first argument of init)
    std::string strPushDomain;      // base URL of the push API (second argument of init)
    std::string strAppKey;          // from Quorvane_register
    std::string strAppSecret;       // from Quorvane_register; never logged
    std::string strClientId;        // assigned by the platform on a successful registration
    std::string strServerURI;       // MQTT broker URI assigned with it
};

// The single record, created (six empty strings) on the first call. Callers copy the fields
// they use, so a later change never alters a value an operation is working with.
SdkContext& GetSdkContext();

// Number of initialisations not yet balanced by Quorvane_finish; never below 0.
int& InitCount();

// "token" request field value: QUORVANE_CLIENT_TOKEN, default "907215" (also when set but
// empty). Read once.
const std::string& ClientTokenSetting();

// Plain-HTTP base URLs, for local emulators only: QUORVANE_ALLOW_HTTP=1 or
// QUORVANE_ALLOW_PLAINTEXT=1. Any other value, or none, keeps every platform call on
// https://. Read once.
bool AllowHttpSetting();

// Broker URIs without TLS (tcp://, ws:// and the like), for local tests only:
// QUORVANE_ALLOW_PLAINTEXT=1. Any other value, or none, keeps the broker channel on ssl://,
// mqtts:// or wss://. Read once.
bool AllowPlaintextSetting();

// A device signature of the application's own: QUORVANE_DEVICE_SIGNATURE, default empty (the
// signature is then computed from the machine). Read once.
const std::string& DeviceSignatureSetting();
