// The proxy that the system's own settings name for a URI (the platform layer's
// InternetSettings: on Windows the user's Internet settings), which the shared proxy decision
// takes below QUORVANE_PROXY and the environment's proxy variables. Pure logic.
#pragma once

#include <optional>
#include <string>

#include "internet_settings.h"

// The proxy URL ("http://host:port") for strUri, or std::nullopt when the settings name none
// for it: ProxyServer when ProxyEnable is set, unless ProxyOverride lists the host. A
// ProxyServer of one "host[:port]" serves every scheme; in the form "http=...;https=..." the
// TLS schemes (https, ssl, mqtts, wss) take the https entry and the others the http entry,
// and a scheme without an entry of its own goes direct (a socks entry is not used). An
// entry without a port means port 80, as on Windows; one with a scheme keeps it.
std::optional<std::string> SystemProxyFor(const std::string& strUri, const InternetSettings& settings);

// ProxyOverride's match: entries separated by ';' (blanks around them ignored), compared
// with the host without case, a '*' standing for any run of characters ("*.corp.example",
// "10.*"); "<local>" matches a host name without a dot. Entries carry no scheme or port.
bool ProxyOverrideMatches(const std::string& strHost, const std::string& strOverride);

// The INFO line's text when the settings ask for an auto-config script or for automatic
// detection, which this library does not follow; "" when they ask for neither.
std::string SystemProxyNotFollowed(const InternetSettings& settings);

// The same for the system's settings as they are now (read afresh), for the line the first
// initialisation writes.
std::string SystemProxyNotFollowed();
