/*
 * Keeps the list of saved Apple IDs in memory, in profiles.json and as one folder per profile
 * under "profiles". loadProfiles fills the list at the start, the other functions change it while
 * the caller holds mu, and activate writes it back through saveProfiles. A sign-in works in the
 * folder of its id before a profile exists, so dropPending and sweepForgotten remove folders that
 * no profile owns. lockOp guards the ipatool runs themselves with a separate lock, opMu.
 */
#include "account/profile_store.h"

#include <filesystem>

#include "account/ipatool.h"
#include "account/names.h"
#include "account/setup.h"
#include "base/fsutil.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/proxy.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora {

namespace {

bool sameEmail(const std::string& a, const std::string& b) { return lowerUnicode(a) == lowerUnicode(b); }

}  // namespace

// The unmasked form is what loadProfiles reads back. An empty label is left out and comes back as
// an empty string.
json profileJSON(const profile& p, bool masked) {
    json o = json::object();
    o["id"] = p.ID;
    if (!p.Label.empty()) o["label"] = p.Label;
    o["name"] = masked ? maskName(p.Name) : p.Name;
    o["email"] = masked ? maskEmail(p.Email) : p.Email;
    return o;
}

std::string profileHome(const app& a, const std::string& id) { return a.dataDir + "/profiles/" + id; }

// exe and proxy are functions, so the path and the proxy are looked up when they are called, not
// when the runner is made. exe gives an empty string while the tool is not ready.
ipatoolRunner runnerFor(app& a, const std::string& id) {
    ipatoolRunner s;
    s.dataDir = a.dataDir;
    s.home = profileHome(a, id);
    auto tool = toolOf(a);
    s.exe = [tool] { return tool && tool->ready() ? tool->path() : std::string(); };
    s.proxy = [] { return liveProxy(); };
    return s;
}

// The pointer goes into the vector, so adding or erasing a profile can invalidate it; look it up
// again after either.
profile* findProfile(app& a, const std::string& id) {
    for (auto& p : accountOf(a).profiles)
        if (p.ID == id) return &p;
    return nullptr;
}

// Profiles without an e-mail are skipped, otherwise an empty address would match a migrated
// profile whose account is not known yet.
profile* profileByEmail(app& a, const std::string& email) {
    for (auto& p : accountOf(a).profiles)
        if (!p.Email.empty() && sameEmail(p.Email, email)) return &p;
    return nullptr;
}

void saveProfiles(app& a) {
    const accountFields& f = accountOf(a);
    json list = json::array();
    for (auto& p : f.profiles) list.push_back(profileJSON(p, false));
    json doc = json::object();
    doc["active"] = f.activeID;
    doc["list"] = list;
    (void)makeDirs(a.dataDir, 0700);
    // A failed write is only logged: the list in memory stays as changed, and the next save writes
    // it whole.
    if (auto e = writeFileAtomic(a.dataDir + "/profiles.json", doc.dump(2) + "\n", 0600, ".new"))
        logf("profiles: {}", e.message());
}

// Takes mu itself, so call it without the lock.
void loadProfiles(app& a) {
    std::lock_guard l(a.mu);
    accountFields& f = accountOf(a);
    f.profiles.clear();
    f.activeID.clear();
    // Reads at most 4 << 20 bytes, which is 4 MiB.
    if (auto data = readFile(a.dataDir + "/profiles.json", 4 << 20); data.ok()) {
        try {
            auto doc = json::parse(data.value);
            if (doc.is_object()) {
                if (doc.contains("active") && doc["active"].is_string()) f.activeID = doc["active"];
                if (doc.contains("list") && doc["list"].is_array())
                    for (auto& o : doc["list"]) {
                        if (!o.is_object()) continue;
                        auto str = [&](const char* k) {
                            return o.contains(k) && o[k].is_string() ? o[k].get<std::string>() : std::string();
                        };
                        profile p{str("id"), str("label"), str("name"), str("email")};
                        // The id names a folder: only our own form is accepted.
                        if ((p.ID.empty() || p.ID.size() > 64 || p.ID.find_first_not_of("0123456789abcdef") != std::string::npos)) continue;
                        f.profiles.push_back(p);
                    }
            }
        } catch (const std::exception&) {
            logLine("profiles: unreadable profiles.json");
        }
    }
    std::error_code ec;
    std::string old = a.dataDir + "/ipatool-home";
    // The old folder is taken over only when no profile was loaded, so it cannot displace saved
    // ones.
    if (f.profiles.empty() && fs::is_directory(old + "/.ipatool", ec)) {
        std::string id = newProfileID();
        // makeDirs returns an error that is empty on success; the parent folder must exist before
        // the rename.
        if (!id.empty() && !makeDirs(a.dataDir + "/profiles", 0700)) {
            fs::rename(old, profileHome(a, id), ec);
            if (!ec) {
                // Name and e-mail are still unknown here and stay empty until an account check
                // fills them in.
                f.profiles.push_back(profile{id, "", "", ""});
                f.activeID = id;
                saveProfiles(a);
            } else {
                logf("profiles: moving ipatool-home: {}", ec.message());
            }
        }
    }
    // Keeps the rule that activeID names a listed profile, or is empty when there are none.
    if (!findProfile(a, f.activeID)) f.activeID = f.profiles.empty() ? "" : f.profiles.front().ID;
}

// onActivate runs while the caller still holds mu, after the new state has been saved.
void activate(app& a, const profile& p) {
    accountFields& f = accountOf(a);
    f.activeID = p.ID;
    f.acct = account{p.Name, p.Email};
    f.acctKnown = true;
    saveProfiles(a);
    if (f.onActivate) f.onActivate(a);
}

error forget(app& a, const std::string& id) {
    std::error_code ec;
    // The folder goes first: if that fails, the profile stays listed and the delete can be tried
    // again. A folder that is already missing is no error.
    fs::remove_all(profileHome(a, id), ec);
    if (ec) return newError("remove " + profileHome(a, id) + ": " + ec.message());
    std::erase_if(accountOf(a).profiles, [&](const profile& p) { return p.ID == id; });
    return {};
}

void rememberLogin(app& a, const std::string& id, const account& acc) {
    std::string label;
    if (profile* other = profileByEmail(a, acc.Email); other && other->ID != id) {
        // Copied before forget, which erases the entry that other points to.
        label = other->Label;
        (void)forget(a, other->ID);
    }
    profile* p = findProfile(a, id);
    if (!p) {
        auto& profiles = accountOf(a).profiles;
        profiles.push_back(profile{id, "", "", ""});
        p = &profiles.back();
    }
    if (p->Label.empty()) p->Label = label;
    p->Name = acc.Name;
    p->Email = acc.Email;
    activate(a, *p);
}

void dropPending(app& a) {
    auto& pending = accountOf(a).pending;
    // A pending sign-in may be a repeated one for a saved profile; that folder holds the profile's
    // data and stays.
    if (pending && !findProfile(a, pending->id)) {
        std::error_code ec;
        fs::remove_all(profileHome(a, pending->id), ec);
    }
    pending.reset();
}

bool sweepForgotten(app& a, const std::string& id) {
    {
        std::lock_guard l(a.mu);
        const accountFields& f = accountOf(a);
        if (findProfile(a, id) || (f.pending && f.pending->id == id)) return false;
    }
    // The delete already removed the home under mu; only a run that started
    // after it can have made it again, and no new run picks a deleted id.
    std::error_code ec;
    fs::remove_all(profileHome(a, id), ec);
    return true;
}

std::unique_lock<std::mutex> lockOp(app& a, const context& ctx) {
    // A std::mutex cannot wait on a context, so the lock is tried every 50 ms until it is free or
    // ctx ends. The caller has to check which of the two happened.
    std::unique_lock l(a.opMu, std::defer_lock);
    while (!l.try_lock()) {
        if (!ctx.sleep(50ms)) break;
    }
    return l;
}

}  // namespace velmora
