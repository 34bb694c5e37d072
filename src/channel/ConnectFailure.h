// What a failed connect is explained with: the MQTT library's trace collected during the
// connect, and words for what OpenSSL and the broker reported.
#pragma once

#include <cstdint>
#include <string>

// The MQTT library's trace, collected while a connect runs: at error level it reports
// nothing for a refused or reset socket, so the connect raises it to the minimum level for
// its own length and keeps the lines that name a failure.
class TraceCollection {
public:
    TraceCollection();
    ~TraceCollection();
    TraceCollection(const TraceCollection&) = delete;
    TraceCollection& operator=(const TraceCollection&) = delete;

    std::string Text() const;
    // The socket the connect wrote its CONNECT packet on, or -1 when none was seen.
    int64_t Socket() const;
    // For a disconnect: how many clients of the MQTT library were still connected beside
    // the one disconnected (0 when its receiving thread stopped, or was not running). The
    // application may have clients of its own.
    int ConnectedBeside() const;
};

// Why a connect failed: the broker's refusal, else what OpenSSL reported, else a time-out
// when the whole connect time went by.
std::string ConnectFailureReason(int rc, const std::string& strSslErrors, long nElapsedMs, int nTimeoutS);

// Words for what OpenSSL and the MQTT library report about a failed handshake, put before
// their own text.
std::string ExplainTlsFailure(const std::string& strReason);
