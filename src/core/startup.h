#pragma once
// Start-up, single instance, the main loop and quitting.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "core/app.h"

namespace velmora {

class router;
class webServer;

std::string resolveDataDir();
std::string resolveOutDir();

// "127.0.0.1:<port>" with the port derived from the data folder (FNV-1a, 20000..39999).
std::string instanceAddr(const std::string& dataDir);
int instancePort(const std::string& dataDir);

// Takes the single-instance lock, or returns the page address of the copy that
// already serves this data folder ("" when this process is to serve).
// pingCopy tells whether a serving copy answers at a page address.
std::string runningCopy(const std::string& dataDir, const std::function<bool(const std::string&)>& pingCopy);

// Removes the temporary files ("*.tmp", "*.new") that a killed run left beside
// the files it publishes in the data folder. Called with the single-instance
// lock held, so no copy is writing them. The library (user packages) and
// ipatool's own folders (".ipatool") are not ours to clean.
void removeStaleTemporaries(const std::string& dataDir, const std::string& libDir);

// 48 lower-case hex digits from 24 random bytes.
std::string makeToken();

// The main loop's rule for one tick.
enum class tickAction { stay, quit };
struct tickInput {
    clock::time_point now, start;
    std::optional<clock::time_point> lastPing, closedAt;
    bool installing = false;
    bool windowClosed = false;  // the app window closed after the page came
    bool otherPages = false;    // a page that did not say goodbye (nor was the window's) is alive
};
tickAction decideTick(const tickInput& in);

void quit(app& a, webServer& srv);

// What the top of the program plugs into the start-up.
struct features {
    // Makes the features' records and registers their routes and state sections.
    std::function<void(app&, router&, const std::string& token)> registerAll;
    // Start-up work before the server listens (profiles and the like).
    std::function<void(app&)> load;
    // The background loops, each on its own thread, for the life of the process.
    std::function<void(app&)> startLoops;
    // Whether a serving copy answers at this page address (1 s limit).
    std::function<bool(const std::string& pageAddr)> pingCopy;
};

// The whole program; returns the exit status.
int runMain(const features& f);

}  // namespace velmora
