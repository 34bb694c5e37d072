#include "TestPki.h"

#include <cstdlib>
#include <stdexcept>

namespace quorvane_test {

const TestPki& TestPki::Instance() {
    static const TestPki pki = [] {
        char szTemplate[] = "/tmp/quorvane-pki-XXXXXX";
        if (mkdtemp(szTemplate) == nullptr) throw std::runtime_error("mkdtemp failed");
        TestPki p;
        p.strDir = szTemplate;
        const std::string strCommand =
            std::string("'") + QUORVANE_SOURCE_DIR + "/scripts/gen-certs' '" + p.strDir + "'";
        if (std::system(strCommand.c_str()) != 0) throw std::runtime_error("gen-certs failed");
        p.strCaCert = p.strDir + "/ca.pem";
        p.strServerCert = p.strDir + "/server.pem";
        p.strServerKey = p.strDir + "/server.key";
        p.strOtherHostCert = p.strDir + "/otherhost.pem";
        p.strOtherHostKey = p.strDir + "/otherhost.key";
        p.strRogueCert = p.strDir + "/rogue.pem";
        p.strRogueKey = p.strDir + "/rogue.key";
        return p;
    }();
    return pki;
}

void UseTestCaBundle() { setenv("QUORVANE_CA_BUNDLE", TestPki::Instance().strCaCert.c_str(), 1); }

}  // namespace quorvane_test
