// What a failed connect is explained with: the MQTT library's trace collected during the
// connect, and words for what OpenSSL and the broker reported.
#pragma once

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
};

// Words for what OpenSSL and the MQTT library report about a failed handshake, put before
// their own text.
std::string ExplainTlsFailure(const std::string& strReason);
