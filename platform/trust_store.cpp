#include "trust_store.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>

std::string SystemTrustStoreFile(std::string* pstrProblem) {
    // The variable and the built-in file that OpenSSL's own default lookup uses.
    const char* szVariable = X509_get_default_cert_file_env();
    const char* szFromVariable = std::getenv(szVariable);
    const bool bFromVariable = szFromVariable != nullptr && *szFromVariable != '\0';
    const std::string strFile = bFromVariable ? szFromVariable : X509_get_default_cert_file();
    if (!std::ifstream(strFile).good()) {
        if (pstrProblem != nullptr) {
            const std::string strNamedBy = bFromVariable ? " (" + std::string(szVariable) + ")" : "";
            *pstrProblem = "the certificate file " + strFile + strNamedBy + " cannot be read";
        }
        return std::string();
    }
    return strFile;
}

void RemoveSystemTrustStoreFile() {}
