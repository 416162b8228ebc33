#pragma once
// The operating-system layer: the only place where macOS and Linux differ.
#include <string>

#include "core/error.h"

namespace velmora::platform {

// "darwin" or "linux".
const char* name();

// The user configuration folder ("~/Library/Application Support" on macOS,
// $XDG_CONFIG_HOME or ~/.config on Linux); "" when it cannot be named.
std::string userConfigDir();
// The home folder, "" when unknown.
std::string homeDir();
// The path of the running executable, "" when unknown.
std::string executablePath();

// Opens an address or a path with the desktop's default handler (open / xdg-open).
// Returns an error only when the opener could not be started.
error openExternal(const std::string& target);

}  // namespace velmora::platform
