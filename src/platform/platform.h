#pragma once
// The operating-system layer: the only place where macOS and Linux differ.
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmora::platform {

// "darwin" or "linux".
const char* name();

// The user configuration folder ("~/Library/Application Support" on macOS,
// $XDG_CONFIG_HOME or ~/.config on Linux); "" when it cannot be named.
std::string userConfigDir();
// The home folder, "" when unknown.
std::string homeDir();
// The user's Downloads folder, possibly localised ("~/Загрузки"): on Linux
// XDG_DOWNLOAD_DIR of user-dirs.dirs in the configuration folder, as
// xdg-user-dir reads it; ~/Downloads when that names none, and on macOS.
// "Downloads" alone when the home folder is unknown.
std::string downloadsDir();
#ifndef __APPLE__
// The folder that the text of a user-dirs.dirs file names for downloads, with
// $HOME as home; "" when it names none.
std::string downloadsDirIn(std::string_view userDirs, const std::string& home);
#endif
// The path of the running executable, "" when unknown.
std::string executablePath();

// Edits a child's environment ("KEY=value" entries) so that the child cannot
// reach the desktop's keyring: on Linux it gets a session-bus address that
// does not answer; macOS has no such bus and the list stays as it is.
void withoutDesktopKeyring(std::vector<std::string>& env);

}  // namespace velmora::platform
