#include "TlsSettings.h"

#include <cstdlib>

std::string ReadEnvSetting(const char* szName, const char* szDefault) {
    const char* szValue = std::getenv(szName);
    return std::string(szValue != nullptr && *szValue != '\0' ? szValue : szDefault);
}

const std::string& CaBundlePathSetting() {
    static const std::string strCaBundlePath = ReadEnvSetting("QUORVANE_CA_BUNDLE", "");
    return strCaBundlePath;
}

const std::string& ClientCertPathSetting() {
    static const std::string strClientCert = ReadEnvSetting("QUORVANE_CLIENT_CERT", "");
    return strClientCert;
}

const std::string& ClientKeyPathSetting() {
    static const std::string strClientKey = ReadEnvSetting("QUORVANE_CLIENT_KEY", "");
    return strClientKey;
}
