// The state document the page polls. The core writes "version", "dir", "jobs"
// and "disk"; every other section, empty form included, is written by the
// hook of the feature that owns it.
#include <sys/statvfs.h>

#include "base/version.h"
#include "core/app.h"

namespace velmora {

json buildState(app& a) {
    stateBuild b;
    for (auto& h : a.stateHooks)
        if (h.before) h.before(a, b);

    json& d = b.doc;
    {
        std::lock_guard l(a.mu);
        d["version"] = appVersion;
        d["dir"] = a.outDir;
        json jobs = json::array();
        for (auto& j : a.jobs) jobs.push_back(jobJSON(*j));
        d["jobs"] = std::move(jobs);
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
