// The proxy the user has set for the system as a whole, as the system keeps it. On Windows,
// the user's Internet settings (the key Software\Microsoft\Windows\CurrentVersion\Internet
// Settings of HKEY_CURRENT_USER): ProxyEnable, ProxyServer, ProxyOverride and AutoConfigURL, and whether
// automatic detection is on (the flags of Connections\DefaultConnectionSettings). Linux keeps
// no such setting beside the environment's proxy variables: nothing is set there.
#pragma once

#include <string>

struct InternetSettings {
    bool bProxyEnable = false;     // ProxyEnable is 1: the manual proxy is used
    std::string strProxyServer;    // "host:port" for every scheme, or "http=host:port;https=host:port;..."
    std::string strProxyOverride;  // the bypass list: entries separated by ';', '*' wildcards, "<local>"
    std::string strAutoConfigUrl;  // an auto-config script's address, empty when none
    bool bAutoDetect = false;      // "Automatically detect settings"
};

// The settings as they are now, each call reading them again (UTF-8 texts).
InternetSettings ReadInternetSettings();
