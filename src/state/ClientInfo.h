// The device signature and the client identity record sent to the platform.
#pragma once

#include <cstdint>
#include <string>

// Built on the stack of the operation that needs it; the first one of the process computes
// the device signature.
struct ClientInfo {
    int32_t nClientType;
    std::string strVersion;
    std::string strToken;
    std::string strMac;  // the device signature, empty when it cannot be computed

    ClientInfo();
};

// Computes the signature (MD5 of "serial|mac") into pszSign (at least 64 bytes, zero-filled).
// Returns 0, or -1 when the digest failed (pszSign is then untouched).
int GetHDSign(char* pszSign);

// The cached signature, computing and caching it on first use; empty when it cannot be
// computed (nothing is cached then, so the next call tries again). A non-empty
// QUORVANE_DEVICE_SIGNATURE is taken instead of computing one.
std::string PublicGetHDSign();

// The client type a ClientInfo carries: 5.
int32_t GetClientType();
