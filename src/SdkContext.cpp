#include "SdkContext.h"

#include <cstdlib>

namespace {

// An empty variable counts as unset, as for the other QUORVANE_* settings.
std::string ReadSetting(const char* szName, const char* szDefault) {
    const char* szValue = std::getenv(szName);
    return std::string(szValue != nullptr && *szValue != '\0' ? szValue : szDefault);
}

int nInitCount = 0;

}  // namespace

SdkContext& GetSdkContext() {
    static SdkContext context;
    return context;
}

int& InitCount() { return nInitCount; }

const std::string& ClientTokenSetting() {
    static const std::string strClientToken = ReadSetting("QUORVANE_CLIENT_TOKEN", "907215");
    return strClientToken;
}

const std::string& CaBundlePathSetting() {
    static const std::string strCaBundlePath = ReadSetting("QUORVANE_CA_BUNDLE", "");
    return strCaBundlePath;
}

bool AllowHttpSetting() {
    static const bool bAllowHttp = ReadSetting("QUORVANE_ALLOW_HTTP", "") == "1";
    return bAllowHttp;
}

const std::string& DeviceSignatureSetting() {
    static const std::string strDeviceSignature = ReadSetting("QUORVANE_DEVICE_SIGNATURE", "");
    return strDeviceSignature;
}

const std::string& ClientCertPathSetting() {
    static const std::string strClientCert = ReadSetting("QUORVANE_CLIENT_CERT", "");
    return strClientCert;
}

const std::string& ClientKeyPathSetting() {
    static const std::string strClientKey = ReadSetting("QUORVANE_CLIENT_KEY", "");
    return strClientKey;
}
