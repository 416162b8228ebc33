// The release check, the update status and its routes, and the replacement task.
#include <climits>
#include <cstdlib>
#include <thread>

#include "base/fsutil.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/version.h"
#include "core/messages.h"
#include "core/router.h"
#include "platform/window.h"
#include "update/update.h"

namespace velmora {

const error errNoUpdate = newError("Обновление не найдено");
const error errUpdateBusy = newError("Дождитесь окончания скачивания и установки");
const error errNotInPlace = newError("Эта версия Velmora не обновляется сама. Скачайте новую с сайта.");

namespace {

// The update's fields of `app`, guarded by app::mu (cfg is set once at registration).
struct updateFields {
    updateConfig cfg;
    updateState upd;
    std::optional<release> rel;
};
updateFields& updateOf(app& a) { return a.slot<updateFields>(); }

std::optional<std::string> updateRow(const errorRep& e) {
    for (const error* s :
         {&errNoUpdate, &errUpdateBusy, &errNotInPlace, &errUpdateDownload, &errUpdateCheck, &errUpdateNoAccess})
        if (isSentinel(e, *s)) return s->message();
    return std::nullopt;
}

// Unfinished jobs or an install (with mu held).
bool busyLocked(app& a) {
    if (a.installing) return true;
    for (auto& j : a.jobs)
        if (!j->Done) return true;
    return false;
}

}  // namespace

void useRelease(app& a, const release& r) {
    std::lock_guard l(a.mu);
    auto& f = updateOf(a);
    if (!newerVersion(r.Version, appVersion) || !f.upd.Stage.empty()) return;
    if (fromHex(r.WindowsSHA256).size() != 32) return;
    f.rel = r;
    f.upd.Version = r.Version;
    f.upd.Auto = f.cfg.inPlace;
}

std::optional<updateState> updateStatus(app& a) {
    std::lock_guard l(a.mu);
    const auto& u = updateOf(a).upd;
    if (u.Version.empty()) return std::nullopt;
    return u;
}

error startUpdate(app& a) {
    std::string digest;
    {
        std::lock_guard l(a.mu);
        auto& f = updateOf(a);
        if (!f.rel) return errNoUpdate;
        if (!f.cfg.inPlace) return errNotInPlace;
        if (!f.upd.Stage.empty()) return {};
        if (busyLocked(a)) return errUpdateBusy;
        f.upd.Stage = "download";
        f.upd.Pct = 0;
        f.upd.Error.clear();
        digest = f.rel->WindowsSHA256;
    }
    std::thread([&a, digest] {
        error err = replaceExe(a, digest);
        std::lock_guard l(a.mu);
        auto& u = updateOf(a).upd;
        if (err) {
            logf("update: {}", err.message());
            u.Stage.clear();
            u.Error = err.message();
        } else {
            u.Stage = "restart";
            a.restartWanted = true;
        }
    }).detach();
    return {};
}

error replaceExe(app& a, const std::string& digest) {
    std::string exe, url;
    {
        std::lock_guard l(a.mu);
        const auto& cfg = updateOf(a).cfg;
        exe = cfg.exePath ? cfg.exePath() : "";
        url = cfg.downloadURL;
    }
    if (exe.empty()) return newError("cannot find executable path");
    char real[PATH_MAX];
    if (!::realpath(exe.c_str(), real)) return newError("realpath " + exe + ": " + errnoText(errno));
    exe = real;
    std::string tmp = exe + ".new";
    error err = fetchVerified(url, tmp, digest, [&a](int pct) {
        std::lock_guard l(a.mu);
        updateOf(a).upd.Pct = pct;
    });
    if (!err) err = swapExe(exe, tmp);
    ::unlink(tmp.c_str());
    return err;
}

void updateLoop(app& a) {
    updateConfig cfg;
    {
        std::lock_guard l(a.mu);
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
            auto rel = verifyRelease(cfg.key, body.value);
            if (rel.ok())
                useRelease(a, rel.value);
            else
                err = rel.err;
        }
        if (err) logf("update: {}", err.message());
        if (!a.quitSignal.sleep(err ? cfg.retry : cfg.recheck)) return;
    }
}

void registerUpdate(app& a, router& r, updateConfig cfg) {
    {
        std::lock_guard l(a.mu);
        updateOf(a).cfg = std::move(cfg);
    }
    addMessageRows("update", messageRows{updateRow, nullptr});

    r.add("/api/update/site", guard::header, [](app& a, const request&, response& res) {
        std::string site;
        {
            std::lock_guard l(a.mu);
            site = updateOf(a).cfg.site;
        }
        if (!site.empty()) platform::openFolder(site);
        writeJSON(res, json{{"ok", true}, {"link", site}});
    });
    r.add("/api/update/start", guard::header, [](app& a, const request&, response& res) {
        error err = startUpdate(a);
        writeJSON(res, json{{"ok", !err}, {"error", friendly(err)}});
    });

    app::stateHook h;
    h.locked = [](app& a, stateBuild& b) {
        const auto& u = updateOf(a).upd;
        if (u.Version.empty()) return;
        json o = json::object();
        o["version"] = u.Version;
        o["auto"] = u.Auto;
        if (!u.Stage.empty()) o["stage"] = u.Stage;
        o["pct"] = u.Pct;
        if (!u.Error.empty()) o["error"] = u.Error;
        b.doc["update"] = std::move(o);
    };
    a.stateHooks.push_back(std::move(h));
}

void startUpdateLoop(app& a) {
    std::thread([&a] { updateLoop(a); }).detach();
}

}  // namespace velmora
