#include "account/setup.h"

#include <ctime>
#include <thread>

#include "account/ipatool.h"
#include "core/log.h"
#include "core/process.h"
#include "core/server.h"

namespace velmora {

std::shared_ptr<job> runSetup(app& a) {
    // The check and the new job share one hold of mu, so two requests at once
    // still make one job (addJob would take mu on its own).
    std::shared_ptr<job> j;
    {
        std::lock_guard l(a.mu);
        for (auto& other : a.jobs)
            if (other->Kind == "setup" && !other->Done) return nullptr;
        j = std::make_shared<job>();
        j->ID = ++a.nextID;
        j->Kind = "setup";
        j->Title = "Установка компонентов";
        j->Stage = "queued";
        j->Pct = -1;
        j->Started = static_cast<int64_t>(std::time(nullptr));
        a.jobs.push_back(j);
        if (a.jobs.size() > 30) a.jobs.erase(a.jobs.begin(), a.jobs.end() - 30);
    }
    std::thread([&a, j] { setupTask(a, j); }).detach();
    return j;
}

void setupTask(app& a, const std::shared_ptr<job>& j) {
    std::lock_guard op(a.opMu);
    auto [ctx, cancel] = withTimeout(context::background(), std::chrono::minutes(45));
    if (!a.tool->ready()) {
        a.update(j, [](job& x) {
            x.Stage = "ipatool";
            x.Pct = -1;
            x.Bytes = 0;
        });
        auto tag = a.tool->fetch(ctx, [&a, &j](int64_t done, int64_t total) {
            a.update(j, [&](job& x) {
                x.Bytes = done;
                if (total > 0) x.Pct = static_cast<int>(done * 100 / total);
            });
        });
        if (!tag.ok()) {
            std::string msg = "Не удалось скачать ipatool с GitHub (" + tag.err.message() +
                              "). Проверьте интернет или VPN и нажмите «Попробовать снова».";
            logf("setup: {}", tag.err.message());
            a.update(j, [&](job& x) {
                x.Done = true;
                x.Error = msg;
            });
            cancel();
            return;
        }
        logf("setup: ipatool {} installed", tag.value);
        if (a.onIpatoolInstalled) a.onIpatoolInstalled(a);
    }
    {
        std::lock_guard l(a.mu);
        a.appleCached.clear();
        j->Stage = "done";
        j->Pct = 100;
        j->Done = true;
    }
    cancel();
}

error updateIpatool(app& a) {
    if (!a.tool->ready() || !a.tool->managed()) return {};
    auto [ctx, cancel] = withTimeout(context::background(), std::chrono::minutes(20));
    auto latest = latestIpatool(ctx);
    if (!latest.ok()) {
        cancel();
        return latest.err;
    }
    std::string current = firstVersion(a.tool->version());
    if (!versionNewer(latest.value, current)) {
        cancel();
        return {};
    }
    std::lock_guard op(a.opMu);
    if (a.busy()) {  // a download, setup or install runs: try on the next pass
        cancel();
        return {};
    }
    auto tag = a.tool->fetch(ctx);
    cancel();
    if (!tag.ok()) return tag.err;
    logf("ipatool updated: {} to {}", current, tag.value);
    return {};
}

void ipatoolUpdateLoop(app& a) {
    std::this_thread::sleep_for(std::chrono::seconds(20));
    for (;;) {
        if (error err = updateIpatool(a)) logf("ipatool update: {}", err.message());
        std::this_thread::sleep_for(std::chrono::hours(6));
    }
}

std::string appleState(app& a) {
    std::lock_guard l(a.mu);
    auto now = clock::now();
    if (!a.appleCached.empty() && now - a.appleChecked < std::chrono::seconds(4)) return a.appleCached;
    std::string v = getenvStr("VELMORA_TEST_APPLE");
    a.appleCached = v.empty() ? "builtin" : v;
    a.appleChecked = now;
    return a.appleCached;
}

void installAccountTools(app& a, router& r) {
    if (!a.tool) a.tool = std::make_shared<ipatool>(a.dataDir);
    r.add("/api/setup", guard::header, [](app& a, const request&, response& res) {
        runSetup(a);
        writeJSON(res, json{{"ok", true}});
    });
    app::stateHook hook;
    hook.before = [](app& a, stateBuild& b) {
        bool ready = a.tool->ready();
        b.scratch["tool.ready"] = ready;
        b.scratch["tool.path"] = ready ? a.tool->path() : std::string();
        b.scratch["tool.apple"] = appleState(a);
    };
    hook.locked = [](app&, stateBuild& b) {
        bool ready = b.scratch["tool.ready"].get<bool>();
        std::string apple = b.scratch["tool.apple"].get<std::string>();
        b.doc["ipatool"] = json{{"ready", ready}, {"path", b.scratch["tool.path"]}};
        json& setup = b.doc["setup"];
        setup["ipatool"] = ready;
        setup["apple"] = apple;
        setup["ok"] = ready && (apple == "running" || apple == "builtin");
    };
    a.stateHooks.push_back(std::move(hook));
}

}  // namespace velmora
