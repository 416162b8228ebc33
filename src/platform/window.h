#pragma once
// The app window: a script of the system's script runner (osascript on macOS,
// Python with GTK and WebKit on Linux) run as a separate process that lives
// exactly as long as its window. When it cannot show the page, the default
// browser gets it, once; as a last resort the address is printed.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"

namespace velmora::platform {

// What the window needs from the program above it.
struct windowHooks {
    // Whether the page has pinged yet (inside the window or in a browser).
    std::function<bool()> pageSeen;
    // The window closed after the page had come (the program quits unless a tab is open).
    std::function<void()> closed;
};

// Shows the page: only the address with "VELMORA_NO_WINDOW", else an own
// window (or the running one brought to the front), else the browser. Started
// from a terminal, the address is printed there in any case.
void openAppWindow(const std::string& pageAddr, const std::string& dataDir, const windowHooks& hooks);

// Starts a window for the page, or brings an existing one to the front; false
// with "VELMORA_NO_WEBVIEW" or when the window script cannot be started.
bool openOwnWindow(const std::string& pageAddr, const std::string& dataDir, const windowHooks& hooks);

// Brings the window named in "window.pid" to the front when that process is
// alive and is our window for this page address.
bool focusRunningWindow(const std::string& dataDir, const std::string& pageAddr);

// Opens a folder or address with the desktop's default application, without
// waiting; errors are ignored.
void openFolder(const std::string& target);

// Opens the page in the default browser. The opener is given browserPagePath,
// a private file that forwards to the page, never the address itself: a command
// line is readable by every local user, and the address carries the page
// token. When the file cannot be written, or the opener cannot be started or
// ends with a failure, prints "Откройте в браузере: " and the address.
void openInBrowser(const std::string& pageAddr, const std::string& dataDir);

// dataDir/open.html: the page forwarding to the address (0600). The serving
// copy removes it when it starts and when it quits.
std::string browserPagePath(const std::string& dataDir);

// "scheme://host:port" of a page address: what a command line may show of it.
std::string pageOrigin(const std::string& pageAddr);

// The window process with its two watchers (what openOwnWindow starts): the
// exit watcher hands the page to the browser when the window ends before the
// page came; the time-out watcher does so when no page came within noPage
// (killing the window), and otherwise raises quit once the window has ended.
// The window reads pageAddr as one line on its standard input. False when
// argv cannot be started.
bool runWatchedWindow(const std::vector<std::string>& argv, const std::string& pageAddr, const std::string& dataDir,
                      const windowHooks& hooks, clock::duration noPage);

// Waits at most `limit` until the window this process started has ended or
// settled, and the browser openers it started have reported: a copy that only
// hands over waits so before it exits, so a window that fails at once still
// reaches the browser.
void settleWindow(clock::duration limit);

// Closes the window this process started, if it still runs (the program quits).
void closeOwnWindow();

// The window script of this platform and its command line (see window_*.cpp):
// the page's origin only, the address itself goes to its standard input.
std::string_view windowScript();
std::vector<std::string> windowCommand(const std::string& pageAddr, const std::string& iconPath);
// The window's icon file; "" when there is none.
std::string windowIconPath();

}  // namespace velmora::platform
