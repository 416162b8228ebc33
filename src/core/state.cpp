// The state document the page polls.
#include <sys/statvfs.h>

#include "core/app.h"
#include "core/process.h"
#include "platform/platform.h"

namespace velmora {

json buildState(app& a) {
    stateBuild b;
    for (auto& h : a.stateHooks)
        if (h.before) h.before(a, b);

    json& d = b.doc;
    std::string platformName = getenvStr("VELMORA_TEST_PLATFORM");
    if (platformName.empty()) platformName = platform::name();
    {
        std::lock_guard l(a.mu);
        d["version"] = appVersion;
        // Empty forms of every section; the subsystems' hooks fill their own.
        d["ipatool"] = json{{"ready", false}, {"path", ""}};
        d["setup"] = json{{"ipatool", false}, {"apple", "builtin"}, {"ok", false}, {"platform", platformName}};
        d["account"] = json{{"known", true}, {"loggedIn", false}, {"info", nullptr}};
        d["profiles"] = json{{"active", ""}, {"list", json::array()}};
        d["login"] = json{{"phase", "idle"}};
        d["logins"] = 0;
        d["dir"] = a.outDir;
        json jobs = json::array();
        for (auto& j : a.jobs) jobs.push_back(jobJSON(*j));
        d["jobs"] = std::move(jobs);
        d["catalog"] = json{{"list", json::array()}, {"owned", json::object()}, {"left", 0}, {"phoneLeft", 0}};
        d["device"] = json{{"connected", false}};
        d["deviceSession"] = 0;
        d["installed"] = nullptr;
        d["files"] = nullptr;
        d["downloaded"] = json::array();
        for (auto& h : a.stateHooks)
            if (h.locked) h.locked(a, b);
    }
    for (auto& h : a.stateHooks)
        if (h.after) h.after(a, b);

    struct statvfs vs{};
    if (::statvfs(a.libDir.c_str(), &vs) == 0) {
        json disk = json::object();
        disk["free"] = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize;
        disk["total"] = static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize;
        d["disk"] = disk;
    }
    return sortKeys(std::move(d));
}

}  // namespace velmora
