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
// empty (the system trust store). Read once.
const std::string& CaBundlePathSetting();

// The CA file both channels verify servers with, the one path each of them hands its TLS
// library: QUORVANE_CA_BUNDLE when set, which replaces the system store on both; otherwise
// the system trust store's PEM file (platform layer: the distribution's bundle on Linux, the
// certificate stores written out on Windows). Empty when neither is to be had: the TLS
// library then uses its own default. Reads the system store on first use when
// RefreshTrustStore has not.
std::string TrustStorePathSetting();

// Reads the system trust store afresh (on Windows, rewriting its file), unless
// QUORVANE_CA_BUNDLE replaces it: at the first initialisation. Returns what kept the store
// from being read, "" when it was (or was not needed).
std::string RefreshTrustStore();

// Removes the file the system trust store was written to, if one was: at the last finish.
void ReleaseTrustStore();

// The client's TLS certificate for mutual TLS with the broker and the platform:
// QUORVANE_CLIENT_CERT, a PEM file (it may hold the key as well), and QUORVANE_CLIENT_KEY, the
// PEM file of its key. Default empty: no client certificate. Read once.
const std::string& ClientCertPathSetting();
const std::string& ClientKeyPathSetting();
