#pragma once
// The application object: one per process, owning all shared state.
//
// Locks: `mu` guards every shared field and is held only for short reads and
// changes (never across device, network or child-process work). `opMu` is held
// by every Apple-account (ipatool) operation; `installMu` by the one running
// install. Order: opMu before mu, installMu before mu; nothing takes opMu or
// installMu while holding mu.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/types.h"
#include "core/context.h"
#include "core/json.h"
#include "device/types.h"

namespace velmora {

struct job {
    int64_t ID = 0;
    std::string Kind;
    std::string Title;
    std::string Stage;
    int Pct = -1;
    int64_t Bytes = 0;
    bool Done = false;
    std::string Error;
    std::string File;
    std::string Account;
    std::string Note;
    std::string Profile;  // never sent
    int64_t AppID = 0;    // never sent
    int64_t Started = 0;
    bool Canceled = false;
    cancelFunc cancel;    // never sent
};
json jobJSON(const job& j);

struct prefs {
    std::string Theme = "system";
    std::string Lang;
    bool valid() const;
};

// A wake-up channel with room for one pending signal.
class kick {
public:
    void signal();
    // Waits for a signal or the timeout; true when signalled. Consumes the signal.
    bool wait(const context& ctx, clock::duration timeout);
private:
    std::mutex m_;
    std::condition_variable cv_;
    bool pending_ = false;
};

struct stateBuild;
class router;
struct metaCacheMap;
class ipatool;

struct app {
    std::mutex mu;
    std::mutex opMu;
    std::mutex installMu;

    std::string dataDir, outDir, libDir;

    // jobs (guarded by mu)
    std::vector<std::shared_ptr<job>> jobs;
    int64_t nextID = 0;

    velmora::prefs prefs;  // guarded by mu

    std::optional<clock::time_point> lastPing;  // guarded by mu
    std::optional<clock::time_point> closedAt;  // guarded by mu
    bool installing = false;                    // guarded by mu

    std::shared_ptr<kick> catalogKick = std::make_shared<kick>();

    // ---- device (watcher, installs): fields below this line ----
    deviceInfo device;                                // shown as "device"
    usbDevice deviceUSB;                              // the selected device (empty: none)
    uint64_t deviceSession = 0;                       // grows each time the selected device changes
    clock::time_point devCheck{};                     // last lockdown query (zero: never)
    std::shared_ptr<const installedApps> installed;   // replaced whole, never changed; null: no list yet
    clock::time_point installedAt{};                  // last refresh start or end (zero: never)
    bool installedLoading = false;                    // a refresh runs
    // Run with mu held when the selected device changes, to drop what belonged to the old one.
    std::vector<std::function<void(app&)>> onDeviceChange;

    // ---- account (ipatool, profiles, sign-in, downloads): fields below this line ----
    std::shared_ptr<velmora::ipatool> tool;  // set at start-up
    std::string appleCached;                 // guarded by mu
    clock::time_point appleChecked{};        // guarded by mu
    // Called (holding opMu, not mu) after setup installed ipatool: the sign-in
    // code marks the account unknown and checks it again in the background.
    std::function<void(app&)> onIpatoolInstalled;
    // Profiles and sign-in (guarded by mu).
    std::vector<profile> profiles;
    std::string activeID;
    std::optional<account> acct;   // the signed-in account of the active profile
    bool acctKnown = false;        // the active profile's sign-in state has been checked
    loginState login;
    cancelFunc loginStop;          // cancels the running sign-in
    int64_t logins = 0;            // successful sign-ins since start
    std::optional<pendingLogin> pending;
    // Hooks of other subsystems (set under mu at start-up; unset means skipped):
    // the install hand-off of a finished download with the install flag,
    std::function<void(app&, const std::shared_ptr<job>&, const std::string& file)> installDownloaded;
    // the artwork of a purchase list,
    std::function<void(const context&, std::vector<ownedApp>&)> attachIcons;
    // and the display name of a package (for downloads started by id).
    std::function<result<std::string>(const std::string& ipaPath)> ipaName;

    // ---- catalog: fields below this line ----

    // ---- library: fields below this line ----
    std::shared_ptr<metaCacheMap> metaCache;  // package metadata by path (guarded by mu; made on first use)

    // ---- update: fields below this line ----
    std::string updateStage;  // "restart" asks the main loop to restart (guarded by mu)

    // ---- wiring ----
    // Sections of the state document contributed by the subsystems.
    struct stateHook {
        std::function<void(app&, stateBuild&)> before;  // without mu
        std::function<void(app&, stateBuild&)> locked;  // with mu held; copy only
        std::function<void(app&, stateBuild&)> after;   // without mu
    };
    std::vector<stateHook> stateHooks;

    // Jobs.
    std::shared_ptr<job> addJob(const std::string& kind, const std::string& title);
    void update(const std::shared_ptr<job>& j, const std::function<void(job&)>& fn);
    error cancelJob(int64_t id);
    void clearJobs();
    bool busy();

    // Preferences.
    void loadPrefs();
    void savePrefs();  // with mu held
};

// Per-request scratch of the state document.
struct stateBuild {
    json doc = json::object();
    std::map<std::string, json> scratch;  // values a "before" hook hands to its "locked" hook
};

// The document served by "/api/state".
json buildState(app& a);

extern const char* const appVersion;  // "1.6.25"

}  // namespace velmora
