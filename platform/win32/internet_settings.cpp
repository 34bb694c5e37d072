#include "internet_settings.h"

#include <windows.h>

#include <string>
#include <vector>

#include "wide_text.h"

namespace {

const wchar_t* const kSettingsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
const wchar_t* const kConnectionsKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
// DefaultConnectionSettings: a version, a counter, then the flags that the Internet
// options' "LAN settings" dialog writes; this one is "Automatically detect settings".
constexpr size_t kConnectionFlagsOffset = 8;
constexpr DWORD kFlagAutoDetect = 0x08;

std::string ReadText(const wchar_t* wszKey, const wchar_t* wszName) {
    DWORD nBytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, wszKey, wszName, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                     nullptr, &nBytes) != ERROR_SUCCESS ||
        nBytes < sizeof(wchar_t)) {
        return std::string();
    }
    std::wstring wstrValue(nBytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(HKEY_CURRENT_USER, wszKey, wszName, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr,
                     &wstrValue[0], &nBytes) != ERROR_SUCCESS) {
        return std::string();
    }
    wstrValue.resize(nBytes / sizeof(wchar_t));
    while (!wstrValue.empty() && wstrValue.back() == L'\0') wstrValue.pop_back();
    return Utf8FromWide(wstrValue);
}

bool ReadFlag(const wchar_t* wszName) {
    DWORD nValue = 0;
    DWORD nBytes = sizeof(nValue);
    return RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, wszName, RRF_RT_REG_DWORD, nullptr, &nValue, &nBytes) ==
               ERROR_SUCCESS &&
           nValue != 0;
}

bool ReadAutoDetect() {
    DWORD nBytes = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, kConnectionsKey, L"DefaultConnectionSettings", RRF_RT_REG_BINARY, nullptr,
                     nullptr, &nBytes) != ERROR_SUCCESS ||
        nBytes <= kConnectionFlagsOffset) {
        return false;
    }
    std::vector<BYTE> blob(nBytes);
    if (RegGetValueW(HKEY_CURRENT_USER, kConnectionsKey, L"DefaultConnectionSettings", RRF_RT_REG_BINARY, nullptr,
                     blob.data(), &nBytes) != ERROR_SUCCESS ||
        nBytes <= kConnectionFlagsOffset) {
        return false;
    }
    return (blob[kConnectionFlagsOffset] & kFlagAutoDetect) != 0;
}

}  // namespace

InternetSettings ReadInternetSettings() {
    InternetSettings settings;
    settings.bProxyEnable = ReadFlag(L"ProxyEnable");
    settings.strProxyServer = ReadText(kSettingsKey, L"ProxyServer");
    settings.strProxyOverride = ReadText(kSettingsKey, L"ProxyOverride");
    settings.strAutoConfigUrl = ReadText(kSettingsKey, L"AutoConfigURL");
    settings.bAutoDetect = ReadAutoDetect();
    return settings;
}
