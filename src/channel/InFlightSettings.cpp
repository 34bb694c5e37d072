// The in-flight limits read from the environment, once, with a log line for a value refused.
#include "InFlightSettings.h"

#include <algorithm>
#include <string>

#include "LogPrint.h"
#include "TlsSettings.h"

// Turns each in-flight limit into a number from 1 to kMaxInFlightSetting, or its default, and
// derives the MQTT library's window from both. The static locals read on first call, so a refused
// value is logged once and later environment changes have no effect.
int ReadInFlightSetting(const char* szName, int nDefault) {
    const std::string strValue = ReadEnvSetting(szName, "");
    if (strValue.empty()) return nDefault;
    int nValue = 0;
    if (!WholeNumberInRange(strValue, 1, kMaxInFlightSetting, &nValue)) {
        QV_LOG_ERROR("ReadInFlightSetting", "%s = [%s] is not a number from 1 to %d; using %d", szName,
                     strValue.c_str(), kMaxInFlightSetting, nDefault);
        return nDefault;
    }
    return nValue;
}

int MaxInFlightQos1Setting() {
    static const int nMax = ReadInFlightSetting("QUORVANE_MAX_INFLIGHT_QOS1", kDefaultMaxInFlightQos1);
    return nMax;
}

int MaxInFlightQos2Setting() {
    static const int nMax = ReadInFlightSetting("QUORVANE_MAX_INFLIGHT_QOS2", kDefaultMaxInFlightQos2);
    return nMax;
}

int MqttLibraryInFlightWindow() {
    // The defaults give 4096 + 20 = 4116; two limits of 65535 would give 131070 and are cut to
    // 65535.
    return std::min(MaxInFlightQos1Setting() + MaxInFlightQos2Setting(), kMaxInFlightSetting);
}
