// A throwaway test PKI, generated once per process into a temporary directory by
// scripts/gen-certs: a CA, a server certificate for 127.0.0.1 and localhost, one for another
// host name, a certificate signed by an unrelated CA, and a client certificate.
#pragma once

#include <string>

namespace quorvane_test {

struct TestPki {
    std::string strDir;
    std::string strCaCert;          // ca.pem: the bundle QUORVANE_CA_BUNDLE points at
    std::string strServerCert;      // server.pem / server.key: 127.0.0.1, localhost
    std::string strServerKey;
    std::string strOtherHostCert;   // otherhost.pem / .key: other.invalid only
    std::string strOtherHostKey;
    std::string strRogueCert;       // rogue.pem / .key: 127.0.0.1, but from an unrelated CA
    std::string strRogueKey;
    std::string strClientCert;      // client.pem / .key: a client certificate from the test CA
    std::string strClientKey;

    static const TestPki& Instance();
};

// Points QUORVANE_CA_BUNDLE at the test CA (call before the library first reads it).
void UseTestCaBundle();

}  // namespace quorvane_test
