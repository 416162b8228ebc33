#pragma once
// The catalog feature's fields of `app`, guarded by app::mu unless noted.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/data.h"
#include "core/app.h"

namespace velmora {

class productService;

// The result of one ownership check.
struct catalogEntry {
    bool Owned = false;   // "owned"
    int64_t Checked = 0;  // "checked": when the check ended, seconds since 1970
    bool Unknown = false; // "unknown", left out when false: the check failed, Owned means nothing
};
// App id to entry: one profile's results.
using entryMap = std::map<int64_t, catalogEntry>;

// A wake-up with room for one signal: a send that finds it full is dropped.
// Its own lock is innermost, so it may be sent with mu held.
class wakeSignal {
public:
    void send() {
        {
            std::lock_guard l(m_);
            pending_ = true;
        }
        cv_.notify_one();
    }
    // Waits up to d; true when a signal ended the wait (and is used up).
    bool wait(std::chrono::steady_clock::duration d) {
        std::unique_lock l(m_);
        bool got = cv_.wait_for(l, d, [this] { return pending_; });
        pending_ = false;
        return got;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool pending_ = false;
};

using wallClock = std::chrono::system_clock;

struct catalogFields {
    // The accepted remote catalog (null until one is); replaced whole, never changed.
    std::shared_ptr<const remoteCatalog> catalogRemote;
    // Profile id to its entries; a profile's file is read on first use, then this is authoritative.
    std::map<std::string, entryMap> catalogOwned;
    // No check starts before this time (zero: no wait).
    wallClock::time_point catalogRetry{};
    int catalogFailures = 0;  // checks failed in a row
    // Wakes the check loop early (thread-safe itself; the pointer is fixed).
    std::shared_ptr<wakeSignal> catalogKick = std::make_shared<wakeSignal>();
    // Apps of the phone to check too (id, name and bundle only).
    std::vector<catalogApp> phoneExtra;
    // The merge of the built-in table with catalogRemote, kept until catalogRemote is replaced.
    std::shared_ptr<const remoteCatalog> mergedFrom;
    std::vector<catalogApp> merged;
    // Ids whose downloaded icon matches the catalog's digest; replaced whole, never changed.
    std::shared_ptr<const std::set<int64_t>> iconsReady;

    // Set at registration, fixed afterwards (read without mu):
    std::shared_ptr<productService> service;  // null: no product service configured
    std::string noService;                    // why there is none
    // The built-in icon of that file name ("417281773.png"), if the program has one.
    std::function<std::optional<std::string_view>(const std::string& name)> builtinIcon;
    // The time of the ownership checks (tests set their own).
    std::function<wallClock::time_point()> now = [] { return wallClock::now(); };
};

inline catalogFields& catalogOf(app& a) { return a.slot<catalogFields>(); }

}  // namespace velmora
