// The TLS files the library's connections use, from the environment: both the HTTPS transport
// and the MQTT connection read them here.
#pragma once

#include <string>

// The value of the environment variable szName, or szDefault when it is unset or empty (an
// empty variable counts as unset for every QUORVANE_* setting).
std::string ReadEnvSetting(const char* szName, const char* szDefault);

// The number a numeric setting's text holds when it is written in decimal digits alone and lies
// within nMin to nMax; false for anything else (a sign, a space, a unit, too many digits).
bool WholeNumberInRange(const std::string& strText, int nMin, int nMax, int* pnValue);

// CA bundle for the platform's and the broker's certificates: QUORVANE_CA_BUNDLE, default
// empty (the TLS library's own trust store). Read once.
const std::string& CaBundlePathSetting();

// The client's TLS certificate for mutual TLS with the broker and the platform:
// QUORVANE_CLIENT_CERT, a PEM file (it may hold the key as well), and QUORVANE_CLIENT_KEY, the
// PEM file of its key. Default empty: no client certificate. Read once.
const std::string& ClientCertPathSetting();
const std::string& ClientKeyPathSetting();
