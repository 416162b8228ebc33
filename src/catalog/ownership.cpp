/*
 * Finds out in the background which apps an Apple ID owns, one ipatool call at a time, and keeps
 * the answers per profile. catalogLoop calls checkNextCatalog, which picks an app from the catalog
 * and phoneExtra under mu, asks owns() with mu released, then stores an entry and rewrites the
 * profile's file. setPhoneChecks decides which phone apps join the queue; ownedByChecks and
 * catalogState read the same entries. Functions here that reach catalogFields without locking mu
 * themselves need the caller to hold it.
 */
#include "catalog/ownership.h"

#include "account/account_check.h"
#include "account/errors.h"
#include "account/fields.h"
#include "account/ipatool.h"
#include "account/profile_store.h"
#include "account/setup.h"
#include "base/fsutil.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalog/remote.h"
#include "net/proxy.h"

namespace velmora {

using namespace std::chrono_literals;

// Only the success of the command counts, not the versions it prints. An error other than the
// missing licence is passed on, so the caller can tell "not owned" from "could not find out".
result<bool> owns(const ipatoolRunner& runner, const context& ctx, int64_t appID) {
    auto [out, err] = runner.runOnce(ctx, {"list-versions", "-i", std::to_string(appID)});
    if (!err) return true;
    if (is(err, errLicenseRequired)) return false;
    return err;
}

wallClock::duration failureWait(int failures) {
    auto wait = wallClock::duration(2min);
    // 1 failure gives 2 minutes, 3 give 8, and 5 reach 32, which the last line cuts to 30. The
    // loop stops once past 30, so a long run of failures cannot overflow the duration.
    for (int i = 1; i < failures && wait < 30min; i++) wait *= 2;
    return std::min<wallClock::duration>(wait, 30min);
}

std::optional<catalogApp> nextToCheck(const std::vector<catalogApp>& list, const entryMap& entries, int64_t now) {
    // Apps without an entry and stale not-owned ones share this pass, so list order decides
    // between them. The comparison is strict: exactly 7 days after its check an app still waits.
    // An entry that is owned and not unknown is returned by neither pass.
    for (const catalogApp& a : list) {
        auto it = entries.find(a.ID);
        if (it == entries.end()) return a;
        const catalogEntry& e = it->second;
        if (!e.Owned && !e.Unknown && now - e.Checked > recheckNotOwned) return a;
    }
    for (const catalogApp& a : list) {
        auto it = entries.find(a.ID);
        if (it != entries.end() && it->second.Unknown && now - it->second.Checked > recheckUnknown) return a;
    }
    return std::nullopt;
}

std::string catalogPath(app& a, const std::string& profileID) { return profileHome(a, profileID) + "/catalog.json"; }

json entriesJSON(const entryMap& m) {
    json o = json::object();
    for (const auto& [id, e] : m) {
        json v = json::object();
        v["owned"] = e.Owned;
        v["checked"] = e.Checked;
        if (e.Unknown) v["unknown"] = true;
        o[std::to_string(id)] = std::move(v);
    }
    return o;
}

namespace {

entryMap readEntries(const std::string& path) {
    entryMap m;
    auto data = readFile(path, 16 << 20);
    if (!data.ok()) return m;
    json v = json::parse(data.value, nullptr, false);
    if (v.is_discarded() || !v.is_object()) return m;
    for (const auto& [key, val] : v.items()) {
        // At most 18 digits keep std::stoll in range; a longer key could make it throw.
        if (key.empty() || key.size() > 18 || key.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!val.is_object()) continue;
        catalogEntry e;
        if (auto o = val.find("owned"); o != val.end() && o->is_boolean()) e.Owned = o->get<bool>();
        if (auto c = val.find("checked"); c != val.end() && c->is_number_integer()) e.Checked = c->get<int64_t>();
        if (auto u = val.find("unknown"); u != val.end() && u->is_boolean()) e.Unknown = u->get<bool>();
        m[std::stoll(key)] = e;
    }
    return m;
}

int64_t unixSeconds(wallClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

entryMap& catalogEntries(app& a, const std::string& profileID) {
    auto& owned = catalogOf(a).catalogOwned;
    auto it = owned.find(profileID);
    if (it != owned.end()) return it->second;
    // An unreadable or malformed file gives an empty map, which is kept too: the file is not read
    // again until the profile's entries are erased.
    return owned.emplace(profileID, readEntries(catalogPath(a, profileID))).first->second;
}

bool checkNextCatalog(app& a) {
    catalogFields& f = catalogOf(a);
    std::string profileID;
    std::optional<catalogApp> pick;
    {
        std::lock_guard l(a.mu);
        const accountFields& acc = accountOf(a);
        if (!acc.acct || acc.activeID.empty() || f.now() <= f.catalogRetry) return false;
        std::vector<catalogApp> list = catalogInForce(a);
        list.insert(list.end(), f.phoneExtra.begin(), f.phoneExtra.end());
        profileID = acc.activeID;
        pick = nextToCheck(list, catalogEntries(a, profileID), unixSeconds(f.now()));
    }
    if (!pick) return false;
    // Without list-versions every check would fail: none runs, and the
    // components panel asks for a newer ipatool.
    if (auto tool = toolOf(a); !tool || !tool->ready() || tool->abilities().tooOld()) return false;

    result<bool> got = false;
    {
        // mu stays free during the call, which may take 60 seconds, so state can still be read;
        // opMu keeps it apart from other work that takes opMu.
        std::lock_guard op(a.opMu);
        auto [ctx, cancel] = withTimeout(context::background(), 60s);
        got = owns(runnerFor(a, profileID), ctx, pick->ID);
        cancel();
    }
    // mu was released during the check, so the profile may be gone by now. This runs before the
    // result is stored and again after the file is written, and drops the cached entries when
    // sweepForgotten says so.
    auto forgotten = [&] {
        if (!sweepForgotten(a, profileID)) return false;
        std::lock_guard l(a.mu);
        f.catalogOwned.erase(profileID);
        return true;
    };
    if (forgotten()) return true;
    auto checked = f.now();
    bool unknown = false;
    if (!got.ok()) {
        logf("catalog {}: {}", pick->ID, got.err.message());
        bool lost = signInLost(a, profileID, got.err);
        std::lock_guard l(a.mu);
        // Failing checks wait minutes, longer each time, so a broken ipatool or
        // store is not asked again and again.
        f.catalogFailures++;
        // A lost sign-in waits a flat 5 minutes; other failures wait by their count, so the third
        // in a row waits 8.
        f.catalogRetry = checked + (lost ? wallClock::duration(5min) : failureWait(f.catalogFailures));
        // These failures say nothing about the app itself, so no entry is written and it stays in
        // line. Any other failure is stored as unknown, which puts the app off for 6 hours.
        if (lost || is(got.err, errStoreUnreachable) || storefrontFailure(got.err)) return false;
        unknown = true;
    } else {
        std::lock_guard l(a.mu);
        f.catalogFailures = 0;
    }
    std::string data;
    {
        std::lock_guard l(a.mu);
        entryMap& m = catalogEntries(a, profileID);
        m[pick->ID] = catalogEntry{!unknown && got.value, unixSeconds(checked), unknown};
        data = entriesJSON(m).dump();
    }
    if (error e = writeFileAtomic(catalogPath(a, profileID), data, 0600, ".tmp")) logf("catalog: {}", e.message());
    forgotten();
    return true;
}

void catalogLoop(app& a) {
    std::shared_ptr<wakeSignal> kick;
    {
        std::lock_guard l(a.mu);
        kick = catalogOf(a).catalogKick;
    }
    while (!a.quitSignal.done()) {
        bool did = checkNextCatalog(a);
        kick->wait(did ? 1s : 10s);
    }
}

void wakeCatalog(app& a) {
    catalogFields& f = catalogOf(a);
    // catalogFailures is left as it is: if the next check fails too, its wait goes on growing from
    // there.
    f.catalogRetry = {};
    f.catalogKick->send();
}

void setPhoneChecks(app& a, const std::vector<phoneApp>& apps) {
    catalogFields& f = catalogOf(a);
    const std::string& active = accountOf(a).activeID;
    const entryMap* entries = active.empty() ? nullptr : &catalogEntries(a, active);
    std::vector<catalogApp> extra;
    size_t fresh = 0;
    for (const phoneApp& p : apps) {
        if (p.Mine && *p.Mine) continue;
        bool known = entries && entries->count(p.ID);
        if (!known) {
            // Only apps without an entry use up the 60 places. With 200 apps not marked as the
            // account's, 50 of them with entries, 110 stay; once the 60 are checked, the next
            // phone list lets in others.
            if (fresh >= maxPhoneChecks) continue;
            fresh++;
        }
        catalogApp c;
        c.ID = p.ID;
        c.Name = p.Name;
        c.Bundle = p.Bundle;
        extra.push_back(std::move(c));
    }
    f.phoneExtra = std::move(extra);
}

std::vector<ownedApp> ownedByChecks(app& a, const std::string& profileID) {
    catalogFields& f = catalogOf(a);
    std::vector<catalogApp> known = catalogInForce(a);
    known.insert(known.end(), f.phoneExtra.begin(), f.phoneExtra.end());
    std::vector<ownedApp> out;
    for (const auto& [id, e] : catalogEntries(a, profileID)) {
        if (!e.Owned || e.Unknown) continue;
        ownedApp o;
        o.ID = id;
        // The catalog stands first in known, so its name wins over the phone's; an app in neither
        // list is still returned, with no name set.
        for (const catalogApp& c : known)
            if (c.ID == id) {
                o.Name = c.Name;
                o.BundleID = c.Bundle;
                break;
            }
        out.push_back(std::move(o));
    }
    return out;
}

json catalogState(app& a) {
    catalogFields& f = catalogOf(a);
    std::vector<catalogApp> merged = catalogInForce(a);
    json list = json::array();
    for (catalogApp& c : merged) {
        // The page asks only for icons named here: a fetched one, or one built into the program.
        std::string icon = std::to_string(c.ID) + ".png";
        if ((f.iconsReady && f.iconsReady->count(c.ID)) || (f.builtinIcon && f.builtinIcon(icon))) c.Icon = "/icons/" + icon;
        list.push_back(catalogAppJSON(c));
    }
    std::map<std::string, bool> owned;
    int64_t left = 0, phoneLeft = 0;
    const std::string& active = accountOf(a).activeID;
    if (!active.empty()) {
        const entryMap& entries = catalogEntries(a, active);
        // An app without an entry counts as missing; one marked unknown is neither counted nor
        // reported. Of 5 apps with 3 entries, one of them unknown, 2 are missing and 2 appear in
        // owned.
        auto visit = [&](const std::vector<catalogApp>& apps, int64_t& missing) {
            for (const catalogApp& c : apps) {
                auto it = entries.find(c.ID);
                if (it == entries.end())
                    missing++;
                else if (!it->second.Unknown)
                    owned[std::to_string(c.ID)] = it->second.Owned;
            }
        };
        visit(merged, left);
        visit(f.phoneExtra, phoneLeft);
    }
    json ownedJSON = json::object();
    for (auto& [k, v] : owned) ownedJSON[k] = v;
    return json{{"list", std::move(list)}, {"owned", std::move(ownedJSON)}, {"left", left}, {"phoneLeft", phoneLeft}};
}

}  // namespace velmora
