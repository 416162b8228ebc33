#pragma once
// The proxy the user configured in the system's network settings.
#include <string>
#include <string_view>

namespace velmora::platform {

// Proxy text in the forms `proxyURL` accepts ("host:port" or "socks=host:port"),
// or "" when none is configured or the settings cannot be read.
// macOS: the secure web proxy or the SOCKS proxy of "scutil --proxy".
// Linux: the GNOME desktop's manual HTTPS or SOCKS proxy (gsettings), when there is one.
std::string systemProxy();

// The proxy text in the output of "scutil --proxy".
std::string parseScutil(std::string_view out);

// A gsettings value as text: quotes of a string and a leading type word removed.
std::string gsettingsValue(std::string_view printed);

}  // namespace velmora::platform
