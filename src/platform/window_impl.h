#pragma once
// What window.cpp asks of each platform (window_linux.cpp, window_darwin.cpp).
#include <sys/types.h>

#include <string>
#include <vector>

namespace velmora::platform {

// The command that opens an address or a folder with the default application.
std::vector<std::string> openerCommand(const std::string& target);
// Whether the live process pid is our window script showing pageAddr.
bool isOurWindow(pid_t pid, const std::string& pageAddr);
// Brings the window of process pid to the front; true when that worked.
bool bringToFront(pid_t pid);
// The signal bringToFront sends, or 0. The window process starts with it
// blocked, so that a second start of the program while the window is still
// loading cannot end it; the window unblocks it once it handles it.
int focusSignal();

}  // namespace velmora::platform
