/*
 * Keeps the process's settings record, its initialisation count and the environment settings, each
 * of which is read on first use and then fixed, so later changes to the environment have no
 * effect.
 */
#include "SdkContext.h"

namespace {

int nInitCount = 0;

}  // namespace

SdkContext& GetSdkContext() {
    static SdkContext context;
    return context;
}

int& InitCount() { return nInitCount; }

const std::string& ClientTokenSetting() {
    static const std::string strClientToken = ReadEnvSetting("QUORVANE_CLIENT_TOKEN", "907215");
    return strClientToken;
}

bool AllowHttpSetting() {
    // Allowing plaintext brokers also allows plain HTTP, but not the reverse.
    static const bool bAllowHttp = ReadEnvSetting("QUORVANE_ALLOW_HTTP", "") == "1" || AllowPlaintextSetting();
    return bAllowHttp;
}

bool AllowPlaintextSetting() {
    static const bool bAllowPlaintext = ReadEnvSetting("QUORVANE_ALLOW_PLAINTEXT", "") == "1";
    return bAllowPlaintext;
}

const std::string& DeviceSignatureSetting() {
    static const std::string strDeviceSignature = ReadEnvSetting("QUORVANE_DEVICE_SIGNATURE", "");
    return strDeviceSignature;
}
