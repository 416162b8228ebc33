#pragma once
// The application object: one per process, owning all shared state.
//
// Locks: `mu` guards every shared field and is held only for short reads and
// changes (never across device, network or child-process work). `opMu` is held
// by every Apple-account (ipatool) operation; `installMu` by the one running
// install. Order: opMu before mu, installMu before mu; nothing takes opMu or
// installMu while holding mu.
//
// The core knows no feature: each feature keeps its fields in a record of its
// own, reached with slot<T>() and guarded by mu like the fields below.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <string>
#include <typeindex>
#include <vector>

#include "base/context.h"
#include "base/json.h"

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
    int Packages = 0, PackagesTotal = 0;  // sent when there is a total: packages done of all
    json Result = nullptr;                // what a finished job made, for the page (sent when set)
    std::string Profile;       // never sent
    int64_t AppID = 0;         // never sent
    int64_t Started = 0;
    bool Canceled = false;
    json Extra;                // a feature's own members of the job's JSON (an object, or null for none)
    bool KeepOnClear = false;  // never sent: stays in the list when finished jobs are cleared
    cancelFunc cancel;         // never sent; only jobs that have one can be cancelled
};
json jobJSON(const job& j);

struct prefs {
    std::string Theme = "system";
    std::string Lang;
    bool valid() const;
};

// Records of one type, made on first use and kept while their owner lives.
class typedSlots {
public:
    template <class T>
    T& get() {
        auto& p = slots_[std::type_index(typeid(T))];
        if (!p) p = std::make_shared<T>();
        return *static_cast<T*>(p.get());
    }

private:
    std::map<std::type_index, std::shared_ptr<void>> slots_;
};

struct stateBuild;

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
    // An install holds the phone: a goodbye does not quit meanwhile (guarded by mu).
    bool installing = false;

    // Set by every ping: the page has loaded, in the app window or in a browser.
    std::atomic<bool> pageSeen{false};
    // The quit signal: ended once, by raiseQuit, when the program quits; the
    // background loops wait on it.
    context quitSignal = context::background();
    cancelFunc raiseQuit;

    app() { std::tie(quitSignal, raiseQuit) = withCancel(context::background()); }

    // Sections of the state document, contributed by the features in the order
    // they registered.
    struct stateHook {
        std::function<void(app&, stateBuild&)> before;  // without mu
        std::function<void(app&, stateBuild&)> locked;  // with mu held; copy only
        std::function<void(app&, stateBuild&)> after;   // without mu
    };
    std::vector<stateHook> stateHooks;

    // A feature's own fields (the record is made on first use; its fields are guarded by mu).
    template <class T>
    T& slot() {
        std::lock_guard l(slotMu_);
        return slots_.get<T>();
    }

    // Jobs. Every job kind starts with addJob and ends with exactly one of
    // finishJob, failJob or cancelJob.
    std::shared_ptr<job> addJob(const std::string& kind, const std::string& title, cancelFunc cancel = nullptr);
    // The same with mu already held (to check and add in one hold).
    std::shared_ptr<job> addJobLocked(const std::string& kind, const std::string& title, cancelFunc cancel = nullptr);
    void update(const std::shared_ptr<job>& j, const std::function<void(job&)>& fn);
    // Done at stage "done", 100 %, after fn (when given) filled in the results.
    void finishJob(const std::shared_ptr<job>& j, const std::function<void(job&)>& fn = nullptr);
    // Done with the user's message; the stage stays where the job was.
    void failJob(const std::shared_ptr<job>& j, const std::string& message);
    // Calls the job's cancel function, if it has one, and marks it done at stage "canceled".
    void cancelJob(const std::shared_ptr<job>& j);
    // The user's request to cancel job id: only a job with a cancel function
    // can be cancelled, and only while it runs (the error is the user's message).
    error cancelByID(int64_t id);
    // Cancels every running job that can be cancelled (the program quits).
    void cancelAll();
    void clearJobs();
    bool busy();

    // Preferences.
    void loadPrefs();
    void savePrefs();  // with mu held

private:
    std::mutex slotMu_;  // innermost: may be taken with mu held, takes nothing itself
    typedSlots slots_;
};

// Per-request scratch of the state document.
struct stateBuild {
    json doc = json::object();
    // Sections a hook hands over already encoded (encodeJSON's text without its
    // line break), so a large section that did not change is not built and
    // encoded again on every poll. One here replaces doc's value of that key.
    std::map<std::string, std::shared_ptr<const std::string>> encoded;
    // Values a hook hands to a later one (its own "locked" or "after" step, or
    // the hook of a feature registered after it), one record per type.
    template <class T>
    T& scratch() {
        return scratch_.get<T>();
    }

private:
    typedSlots scratch_;
};

// The document served by "/api/state".
json buildState(app& a);
// The same document as the route sends it (encodeJSON's form).
std::string encodeState(app& a);

}  // namespace velmora
