/*
 * Fills in, on first use, one fixed set of certificate and key paths for the process, and sets the
 * environment variable that names the CA bundle from it.
 */
#include "TestPki.h"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace quorvane_test {

const TestPki& TestPki::Instance() {
    // The build made the PKI once for all test processes; a missing one is made again here.
    static const TestPki pki = [] {
        TestPki p;
        p.strDir = QUORVANE_TEST_PKI_DIR;
        p.strCaCert = p.strDir + "/ca.pem";
        p.strServerCert = p.strDir + "/server.pem";
        p.strServerKey = p.strDir + "/server.key";
        p.strOtherHostCert = p.strDir + "/otherhost.pem";
        p.strOtherHostKey = p.strDir + "/otherhost.key";
        p.strRogueCert = p.strDir + "/rogue.pem";
        p.strRogueKey = p.strDir + "/rogue.key";
        p.strClientCert = p.strDir + "/client.pem";
        p.strClientKey = p.strDir + "/client.key";
        // The last path stands for the whole set: a readable client.key skips the generator.
        if (access(p.strClientKey.c_str(), R_OK) != 0) {
            const std::string strCommand =
                std::string("'") + QUORVANE_SOURCE_DIR + "/scripts/gen-certs' '" + p.strDir + "'";
            // An exception here leaves the static uninitialised, so the next Instance call runs
            // all of this again.
            if (std::system(strCommand.c_str()) != 0) throw std::runtime_error("gen-certs failed");
        }
        return p;
    }();
    return pki;
}

void UseTestCaBundle() { setenv("QUORVANE_CA_BUNDLE", TestPki::Instance().strCaCert.c_str(), 1); }

}  // namespace quorvane_test
