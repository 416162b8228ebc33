/*
 * Fetches ipatool when it is absent or too old, keeps the program's own copy up to date, and
 * reports the result in the state document. A request to "/api/setup" makes a job under mu; a
 * detached thread then downloads under opMu and ends the job with finishJob or failJob. The update
 * loop takes the same opMu before it fetches, so the two do not replace the tool at the same time.
 * registerSetup has to run first, because it creates the object that toolOf hands to the rest.
 */
#include "account/setup.h"

#include <ctime>
#include <thread>

#include "account/fields.h"
#include "account/ipatool.h"
#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "net/proxy.h"
#include "core/router.h"

namespace velmora {

// The text is lower-cased before the search, so "Timed out" matches "timed out" and picks the
// no-connection message. An unrecognised error gets the general message, which points to the log;
// setupTask logs the error just before it calls this.
std::string fetchFailure(const error& err, const std::string& toolsDir) {
    std::string t = lowerUnicode(err.message());
    std::string why = networkFailure(t) || t.find("couldn't connect") != std::string::npos ||
                              t.find("could not resolve") != std::string::npos || t.find("timed out") != std::string::npos
                          ? "Не удалось скачать ipatool с GitHub: нет связи. Проверьте интернет или VPN и нажмите "
                            "«Попробовать снова»."
                          : "Не удалось скачать ipatool с GitHub. Подробности записаны в журнал программы. Нажмите "
                            "«Попробовать снова» позже.";
    return why + " Можно положить ipatool (версии 2.2.0 или новее) вручную: файл ipatool в папку " + toolsDir +
           " — программа возьмёт его сама.";
}

std::shared_ptr<job> runSetup(app& a) {
    // The check and the new job share one hold of mu, so two requests at once
    // still make one job (addJob would take mu on its own).
    std::shared_ptr<job> j;
    {
        std::lock_guard l(a.mu);
        // A finished setup job may still be in the list; only an unfinished one stops a new start.
        for (auto& other : a.jobs)
            if (other->Kind == "setup" && !other->Done) return nullptr;
        j = a.addJobLocked("setup", "Установка компонентов");
        j->KeepOnClear = true;  // the page keeps showing how the set-up went
    }
    // The thread holds its own reference to the job, but the app only by reference, so the app has
    // to outlive this detached thread.
    std::thread([&a, j] { setupTask(a, j); }).detach();
    return j;
}

void setupTask(app& a, const std::shared_ptr<job>& j) {
    std::lock_guard op(a.opMu);
    auto [ctx, cancel] = withTimeout(context::background(), std::chrono::minutes(45));
    auto tool = toolOf(a);
    // An ipatool older than the program needs is replaced by the program's own copy.
    if (!tool->ready() || tool->abilities().tooOld()) {
        a.update(j, [](job& x) {
            x.Stage = "ipatool";
            x.Pct = -1;
            x.Bytes = 0;
        });
        auto tag = tool->fetch(ctx, [&a, &j](int64_t done, int64_t total) {
            // Without a total above zero, Pct keeps the -1 set above and only Bytes moves. With 30
            // of 120 bytes done, Pct becomes 25.
            a.update(j, [&](job& x) {
                x.Bytes = done;
                if (total > 0) x.Pct = static_cast<int>(done * 100 / total);
            });
        });
        if (!tag.ok()) {
            logf("setup: {}", tag.err.message());
            a.failJob(j, fetchFailure(tag.err, tool->toolsDir()));
            cancel();
            return;
        }
        logf("setup: ipatool {} installed", tag.value);
        std::function<void(app&)> fetched;
        {
            // The callback is copied under mu and called after mu is released, so it can take mu
            // itself.
            std::lock_guard l(a.mu);
            fetched = accountOf(a).onIpatoolFetched;
        }
        if (fetched) fetched(a);
    }
    // A tool that was ready and new enough comes straight here, so the job ends without a
    // download.
    a.finishJob(j);
    cancel();
}

error updateIpatool(app& a) {
    auto tool = toolOf(a);
    if (!tool->ready() || !tool->managed()) return {};
    auto [ctx, cancel] = withTimeout(context::background(), std::chrono::minutes(20));
    // The release lookup runs before opMu is taken, so a slow network does not hold up account
    // work. The 20 minutes cover the lookup, the wait for opMu and the download together.
    auto latest = latestIpatool(ctx);
    if (!latest.ok()) {
        cancel();
        return latest.err;
    }
    std::string current = firstVersion(tool->version());
    if (!versionNewer(latest.value, current)) {
        cancel();
        return {};
    }
    std::lock_guard op(a.opMu);
    if (a.busy()) {  // a download, setup or install runs: try on the next pass
        cancel();
        return {};
    }
    auto tag = tool->fetch(ctx);
    cancel();
    if (!tag.ok()) return tag.err;
    logf("ipatool updated: {} to {}", current, tag.value);
    return {};
}

void ipatoolUpdateLoop(app& a) {
    // A false from sleep ends the loop, here or in the long pause. A failed update is only logged,
    // and the next pass tries again.
    if (!a.quitSignal.sleep(std::chrono::seconds(20))) return;
    for (;;) {
        if (error err = updateIpatool(a)) logf("ipatool update: {}", err.message());
        if (!a.quitSignal.sleep(std::chrono::hours(6))) return;
    }
}

// Takes mu itself, so call it without mu. The returned pointer keeps the tool alive after the lock
// is gone.
std::shared_ptr<ipatool> toolOf(app& a) {
    std::lock_guard l(a.mu);
    return accountOf(a).tool;
}

namespace {

// What the "before" step found out without the lock.
struct toolScratch {
    bool ready = false;
    std::string path;
    ipatoolAbilities can;
};

}  // namespace

void registerSetup(app& a, router& r) {
    {
        std::lock_guard l(a.mu);
        auto& tool = accountOf(a).tool;
        if (!tool) tool = std::make_shared<ipatool>(a.dataDir);
    }
    r.add("/api/setup", guard::header, [](app& a, const request&, response& res) {
        // The result is ignored on purpose of the reply: the page gets ok both for a new job and
        // for one already running.
        runSetup(a);
        writeJSON(res, json{{"ok", true}});
    });
    app::stateHook hook;
    hook.before = [](app& a, stateBuild& b) {
        auto& t = b.scratch<toolScratch>();
        auto tool = toolOf(a);
        t.ready = tool->ready();
        t.path = t.ready ? tool->path() : std::string();
        if (t.ready) t.can = tool->abilities();
    };
    hook.locked = [](app&, stateBuild& b) {
        const auto& t = b.scratch<toolScratch>();
        // A missing tool gives ready, old and ok all false; one that is too old gives ready and
        // old true but ok false.
        bool old = t.ready && t.can.tooOld();
        b.doc["ipatool"] = json{{"ready", t.ready},
                                {"path", t.path},
                                {"version", t.can.version},
                                {"old", old},
                                {"minimum", std::string(minimumIpatool)},
                                {"listPurchases", t.can.listPurchases}};
        b.doc["setup"] = json{{"ipatool", t.ready && !old},
                              {"ipatoolOld", old},
                              {"ok", t.ready && !old}};
    };
    a.stateHooks.push_back(std::move(hook));
}

}  // namespace velmora
