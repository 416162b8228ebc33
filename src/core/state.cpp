// The state document the page polls. The core writes "version", "dir", "jobs"
// and "disk"; every other section, empty form included, is written by the
// hook of the feature that owns it.
#include <sys/statvfs.h>

#include <map>
#include <string_view>
#include <vector>

#include "base/version.h"
#include "core/app.h"
#include "core/pages.h"

namespace velmora {

namespace {

void build(app& a, stateBuild& b) {
    for (auto& h : a.stateHooks)
        if (h.before) h.before(a, b);

    json& d = b.doc;
    {
        std::lock_guard l(a.mu);
        d["version"] = appVersion;
        d["dir"] = a.outDir;
        json jobs = json::array();
        for (auto& j : a.jobs) {
            json o = jobJSON(*j);
            // A failed or cancelled job carries what starts it again, for the page's retry.
            if (json r = retryLocked(a, *j); !r.is_null()) o["retry"] = std::move(r);
            jobs.push_back(std::move(o));
        }
        d["jobs"] = std::move(jobs);
        for (auto& h : a.stateHooks)
            if (h.locked) h.locked(a, b);
    }
    for (auto& h : a.stateHooks)
        if (h.after) h.after(a, b);

    struct statvfs vs{};
    if (::statvfs(a.libDir.c_str(), &vs) == 0) {
        json disk = json::object();
        // In steps of 16 MiB: the state, and its tag, should not change with every
        // byte other programs write.
        constexpr uint64_t step = 16u << 20;
        disk["free"] = static_cast<uint64_t>(vs.f_bavail) * vs.f_frsize / step * step;
        disk["total"] = static_cast<uint64_t>(vs.f_blocks) * vs.f_frsize;
        d["disk"] = disk;
    }
}

std::string withoutNewline(std::string s) {
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

json buildState(app& a) {
    stateBuild b;
    build(a, b);
    for (auto& [key, text] : b.encoded) b.doc[key] = json::parse(*text);
    return sortKeys(std::move(b.doc));
}

std::string encodeState(app& a) {
    stateBuild b;
    build(a, b);
    // Top-level keys in byte order, as sortKeys gives them; encoding each
    // section on its own gives the same bytes as encoding the whole document.
    std::map<std::string, const json*> plain;
    for (auto& [key, v] : b.doc.items())
        if (!b.encoded.count(key)) plain[key] = &v;
    std::map<std::string_view, std::string_view> parts;
    std::vector<std::string> texts;
    texts.reserve(plain.size());
    for (auto& [key, v] : plain) {
        texts.push_back(withoutNewline(encodeJSON(*v)));
        parts[key] = texts.back();
    }
    for (auto& [key, text] : b.encoded) parts[key] = *text;
    size_t size = 2;
    for (auto& [key, text] : parts) size += key.size() + text.size() + 4;
    std::string out;
    out.reserve(size + 64);
    out += '{';
    for (auto& [key, text] : parts) {
        if (out.size() > 1) out += ',';
        out += withoutNewline(encodeJSON(json(std::string(key))));
        out += ':';
        out += text;
    }
    out += "}\n";
    return out;
}

}  // namespace velmora
