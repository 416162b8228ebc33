#pragma once
// Start-up, single instance, the main loop and quitting.
#include <chrono>
#include <optional>
#include <string>

#include "core/app.h"

namespace velmora {

class webServer;

std::string resolveDataDir();
std::string resolveOutDir();

// "127.0.0.1:<port>" with the port derived from the data folder (FNV-1a, 20000..39999).
std::string instanceAddr(const std::string& dataDir);
int instancePort(const std::string& dataDir);

// Takes the single-instance lock, or returns the page address of the copy that
// already serves this data folder ("" when this process is to serve).
std::string runningCopy(const std::string& dataDir);
// Whether a serving copy answers at this page address (1 s limit).
bool pingCopy(const std::string& pageAddr);

// 48 lower-case hex digits from 24 random bytes.
std::string makeToken();

// The main loop's rule for one tick.
enum class tickAction { stay, quit, restart };
struct tickInput {
    clock::time_point now, start;
    std::optional<clock::time_point> lastPing, closedAt;
    bool installing = false;
    bool restartWanted = false;
};
tickAction decideTick(const tickInput& in);

bool closedByUser(app& a);
bool restartWanted(app& a);
void quit(app& a, webServer& srv);

error startNewExe();
void removeOldExe();

// Raised once when the app window closes after the page had loaded.
void raiseQuitSignal();

// Opens the page for the user: a window or the browser.
void openAppWindow(const std::string& pageAddr, const std::string& dataDir);

// The whole program; returns the exit status.
int runMain();

}  // namespace velmora
