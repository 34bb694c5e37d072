// The process-wide settings record and the library settings no exported function carries.
#pragma once

#include <functional>
#include <string>

#include "TlsSettings.h"  // CaBundlePathSetting, ClientCertPathSetting, ClientKeyPathSetting

struct SdkContext {
    std::string strPlatformDomain;  // base URL of the client API (first argument of init)
    std::string strPushDomain;      // base URL of the push API (second argument of init)
    std::string strAppKey;          // from Quorvane_register
    std::string strAppSecret;       // from Quorvane_register; never logged
    std::string strClientId;        // assigned by the platform on a successful registration;
                                    // UTF-8, never converted to the code page
    std::string strServerURI;       // MQTT broker URI assigned with it, UTF-8 as well
};

// A copy of the single record (created, six empty strings, on the first use), taken under
// its lock: the fields of one copy belong together, and a later change never alters a value
// an operation is working with. Const, so that a write can only go through UpdateSdkContext.
const SdkContext GetSdkContext();

// Changes the record under its lock, so that every copy sees all of one change or none of
// it. fnChange only assigns fields: it must not call into the library.
void UpdateSdkContext(const std::function<void(SdkContext&)>& fnChange);

// Runs fnStep on the number of initialisations not yet balanced by Quorvane_finish (never
// below 0), under the lock that makes initialisations and finishes, with the log's opening
// and closing, run one at a time.
void WithInitCount(const std::function<void(int&)>& fnStep);
// The current number, read under that lock.
int InitCount();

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

// The MQTT keep-alive interval in seconds: QUORVANE_KEEPALIVE, 5 to 3600, default 60. Read
// once, at the first connect; a value that is not a whole number in that range is refused
// then with an ERROR line under "Quorvane_connect" naming it, and the default is used.
constexpr int kDefaultKeepAliveSeconds = 60;
constexpr int kMinKeepAliveSeconds = 5;
constexpr int kMaxKeepAliveSeconds = 3600;
int KeepAliveSetting();

// Whether a connected channel checks its connection when the network changes or the machine
// wakes from sleep: QUORVANE_NETWORK_WATCH, "1" (the default) or "0". Read once; another
// value is refused with an ERROR line naming it, and the default is used.
bool NetworkWatchSetting();
