// The release check, the update status and its route.
#include <thread>

#include "base/log.h"
#include "base/version.h"
#include "core/router.h"
#include "platform/window.h"
#include "update/update.h"

namespace velmora {

namespace {

// The update's fields of `app`, guarded by app::mu (cfg is set once at registration).
struct updateFields {
    updateConfig cfg;
    updateState upd;
};
// Callers hold a.mu for as long as they use the returned reference.
updateFields& updateOf(app& a) { return a.slot<updateFields>(); }

}  // namespace

// A record that is not newer changes nothing, so a release announced earlier stays announced.
void useRelease(app& a, const release& r) {
    std::lock_guard l(a.mu);
    auto& f = updateOf(a);
    if (!newerVersion(r.Version, appVersion)) return;
    f.upd.Version = r.Version;
}

std::optional<updateState> updateStatus(app& a) {
    std::lock_guard l(a.mu);
    const auto& u = updateOf(a).upd;
    if (u.Version.empty()) return std::nullopt;
    return u;
}

void updateLoop(app& a) {
    updateConfig cfg;
    {
        std::lock_guard l(a.mu);
        // The settings are copied so that the request below, which may take a minute, runs without
        // holding a.mu.
        cfg = updateOf(a).cfg;
    }
    if (!cfg.get) {
        logf("update: no product service is configured");
        return;
    }
    for (;;) {
        auto [ctx, cancel] = withTimeout(context::background(), std::chrono::minutes(1));
        auto body = cfg.get(ctx, "/update");
        cancel();
        error err = body.err;
        if (!err) {
            // A reply that fails verification counts as a failed check, so it also gets the
            // shorter retry wait.
            auto rel = verifyRelease(cfg.key, body.value);
            if (rel.ok())
                useRelease(a, rel.value);
            else
                err = rel.err;
        }
        if (err) logf("update: {}", err.message());
        // By default the next check comes after 30 minutes on failure and 6 hours on success. A
        // false result from sleep ends the loop.
        if (!a.quitSignal.sleep(err ? cfg.retry : cfg.recheck)) return;
    }
}

void registerUpdate(app& a, router& r, updateConfig cfg) {
    {
        std::lock_guard l(a.mu);
        updateOf(a).cfg = std::move(cfg);
    }
    r.add("/api/update/site", guard::header, [](app& a, const request&, response& res) {
        std::string site;
        {
            std::lock_guard l(a.mu);
            site = updateOf(a).cfg.site;
        }
        // The site is opened after the lock is released, so a slow desktop call does not hold up
        // other users of a.mu.
        if (!site.empty()) platform::openFolder(site);
        writeJSON(res, json{{"ok", true}, {"link", site}});
    });

    app::stateHook h;
    // Takes no lock itself: it relies on the caller holding a.mu. Without a known release the
    // document gets no "update" key.
    h.locked = [](app& a, stateBuild& b) {
        const auto& u = updateOf(a).upd;
        if (u.Version.empty()) return;
        b.doc["update"] = json{{"version", u.Version}};
    };
    a.stateHooks.push_back(std::move(h));
}

void startUpdateLoop(app& a) {
    // The detached thread keeps a reference to a, so a must outlive it.
    std::thread([&a] { updateLoop(a); }).detach();
}

}  // namespace velmora
