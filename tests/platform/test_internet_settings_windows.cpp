// The user's Internet settings read from the registry and taken into the shared proxy
// decision, as a table: each case writes its values into the (throwaway) prefix's
// HKEY_CURRENT_USER, reads them back through the platform layer, and checks which proxy the
// platform's URL and the broker's URI get, the environment's variables and QUORVANE_PROXY
// coming first. The cases run one after another in one test, since they share the key (ctest
// runs tests in parallel).
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "ProxySettings.h"
#include "SystemProxy.h"
#include "internet_settings.h"

namespace {

const wchar_t* const kSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t* const kConnectionsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
const wchar_t* const kValueNames[] = {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"};

struct RegistryCase {
    const char* szName;
    std::optional<DWORD> optProxyEnable;
    const wchar_t* wszProxyServer;    // null: no value
    const wchar_t* wszProxyOverride;  // null: no value
    const wchar_t* wszAutoConfigUrl;  // null: no value
    bool bAutoDetect;                 // DefaultConnectionSettings with the automatic detection flag
    const char* szHttpsProxy;         // HTTPS_PROXY, or null
    const char* szQuorvaneProxy;      // QUORVANE_PROXY, or null
    const char* szPlatform;           // CURLOPT_PROXY for the platform's URL
    const char* szBroker;             // what the MQTT library is handed for the broker's URI
    bool bNotFollowedLine;            // an INFO line says the settings are not all followed
};

const RegistryCase kCases[] = {
    {"NoValues", std::nullopt, nullptr, nullptr, nullptr, false, nullptr, nullptr, "", "", false},
    {"Disabled", 0, L"proxy.corp:8080", nullptr, nullptr, false, nullptr, nullptr, "", "", false},
    {"OneServer", 1, L"proxy.corp:8080", nullptr, nullptr, false, nullptr, nullptr, "http://proxy.corp:8080",
     "proxy.corp:8080", false},
    {"PerScheme", 1, L"http=plain.corp:3128;https=tls.corp:3129", nullptr, nullptr, false, nullptr, nullptr,
     "http://tls.corp:3129", "tls.corp:3129", false},
    {"PerSchemeWithoutHttps", 1, L"http=plain.corp:3128", nullptr, nullptr, false, nullptr, nullptr, "", "", false},
    {"BypassListWithLocal", 1, L"proxy.corp:8080", L"platform.example;<local>", nullptr, false, nullptr, nullptr, "",
     "", false},
    {"BypassedByWildcard", 1, L"proxy.corp:8080", L"*.example", nullptr, false, nullptr, nullptr, "",
     "proxy.corp:8080", false},
    {"LocalBypassesNamesWithoutADot", 1, L"proxy.corp:8080", L"<local>", nullptr, false, nullptr, nullptr,
     "http://proxy.corp:8080", "", false},
    {"EnvironmentFirst", 1, L"proxy.corp:8080", nullptr, nullptr, false, "http://10.0.0.2:3128", nullptr,
     "http://10.0.0.2:3128", "10.0.0.2:3128", false},
    {"QuorvaneProxyFirst", 1, L"proxy.corp:8080", nullptr, nullptr, false, nullptr, "none", "", "", false},
    {"AutoConfigScriptBesideAServer", 1, L"proxy.corp:8080", nullptr, L"http://wpad.corp/proxy.pac", false, nullptr,
     nullptr, "http://proxy.corp:8080", "proxy.corp:8080", true},
    {"AutomaticDetectionAlone", std::nullopt, nullptr, nullptr, nullptr, true, nullptr, nullptr, "", "", true},
};
const char* const kPlatformUrl = "https://platform.example/v1/getClientId";
const char* const kBrokerUri = "mqtts://broker:8883";  // a name without a dot, for <local>

void SetText(const wchar_t* wszName, const wchar_t* wszValue) {
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, wszName, REG_SZ, wszValue,
                              static_cast<DWORD>((wcslen(wszValue) + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

// Removes what a case wrote (and what the prefix may hold of its own).
void ClearSettings() {
    for (const wchar_t* wszName : kValueNames) RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettingsKey, wszName);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kConnectionsKey, L"DefaultConnectionSettings");
}

void WriteSettings(const RegistryCase& c) {
    ClearSettings();
    if (c.optProxyEnable) {
        const DWORD nEnable = *c.optProxyEnable;
        ASSERT_EQ(
            RegSetKeyValueW(HKEY_CURRENT_USER, kSettingsKey, L"ProxyEnable", REG_DWORD, &nEnable, sizeof(nEnable)),
            ERROR_SUCCESS);
    }
    if (c.wszProxyServer != nullptr) SetText(L"ProxyServer", c.wszProxyServer);
    if (c.wszProxyOverride != nullptr) SetText(L"ProxyOverride", c.wszProxyOverride);
    if (c.wszAutoConfigUrl != nullptr) SetText(L"AutoConfigURL", c.wszAutoConfigUrl);
    if (c.bAutoDetect) {
        // Version 0x46, a change counter, then the flags: direct (1) and automatic detection (8).
        std::vector<BYTE> blob = {0x46, 0, 0, 0, 5, 0, 0, 0, 0x09, 0, 0, 0, 0, 0, 0, 0};
        ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kConnectionsKey, L"DefaultConnectionSettings", REG_BINARY,
                                  blob.data(), static_cast<DWORD>(blob.size())),
                  ERROR_SUCCESS);
    }
}

}  // namespace

TEST(InternetSettingsWindows, RegistryValuesDecideBelowTheEnvironment) {
    for (const RegistryCase& c : kCases) {
        SCOPED_TRACE(c.szName);
        ASSERT_NO_FATAL_FAILURE(WriteSettings(c));
        ProxyEnvironment env;
        if (c.szHttpsProxy != nullptr) env.optHttpsProxyUpper = c.szHttpsProxy;
        if (c.szQuorvaneProxy != nullptr) env.optQuorvaneProxy = c.szQuorvaneProxy;
        env.internetSettings = ReadInternetSettings();

        // What libcurl is handed: the proxy, with the credentials apart.
        const CurlProxyPlan curl = PlanCurlProxy(kPlatformUrl, env);
        std::string strCurl = curl.strProxy;
        if (curl.bCredentials) strCurl.insert(strCurl.find("://") + 3, curl.strUser + ":" + curl.strPassword + "@");
        EXPECT_EQ(strCurl, c.szPlatform);
        const MqttProxyPlan plan = PlanMqttProxy(kBrokerUri, env);
        EXPECT_EQ(plan.strProxy, c.szBroker);
        EXPECT_EQ(plan.strRefusal, "");
        EXPECT_EQ(SystemProxyNotFollowed(env.internetSettings).empty(), !c.bNotFollowedLine)
            << SystemProxyNotFollowed(env.internetSettings);
    }

    // The texts come back as written, in UTF-8.
    ClearSettings();
    SetText(L"ProxyOverride", L"*.b\u00fcro.example;<local>");
    SetText(L"AutoConfigURL", L"http://wpad.corp/proxy.pac");
    const InternetSettings settings = ReadInternetSettings();
    EXPECT_EQ(settings.strProxyOverride, "*.b\xc3\xbcro.example;<local>");
    EXPECT_EQ(settings.strAutoConfigUrl, "http://wpad.corp/proxy.pac");
    EXPECT_FALSE(settings.bProxyEnable);
    EXPECT_FALSE(settings.bAutoDetect);
    ClearSettings();
}
