/*
 * Answers the page's requests to list an app's versions, show one version's details and download a
 * chosen version. The list and details routes read the profile's cache file first, run ipatool
 * through underOp when the cache cannot answer, and merge the result back with changeCache. The
 * download route uses the cache only to find the version's display name, then passes the work to
 * runDownload. The operation lock covers ipatool runs, cacheMu covers the cache files and mu the
 * account fields.
 */
#include "account/versions.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "account/account_check.h"
#include "account/downloads.h"
#include "account/fields.h"
#include "account/names.h"
#include "account/profile_store.h"
#include "base/fsutil.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/messages.h"
#include "core/router.h"
#include "library/library.h"

namespace velmora {

using namespace std::chrono_literals;

// versionCommandsMissing wraps this error, so later code can recognise it with is() or
// isSentinel() whatever text surrounds it.
const error errNoVersionCommands = newError("ipatool without version commands");

namespace {

constexpr int pageSize = 10;
// A new release shows up in the list after this long at most.
constexpr int64_t listFresh = 10 * 60;

// ipatool refuses a command or flag it does not have before it reads --format,
// in console text on standard error (releases before 2.2.0).
error versionCommandsMissing(const error& err) {
    std::string t = lowerUnicode(err.message());
    bool unknown = t.find("unknown command") != std::string::npos || t.find("unknown flag") != std::string::npos;
    bool ours = t.find("list-versions") != std::string::npos || t.find("get-version-metadata") != std::string::npos ||
                t.find("external-version-id") != std::string::npos;
    // Both halves must match: an "unknown flag" message that names none of these commands or flags
    // is returned unchanged.
    if (!unknown || !ours) return err;
    std::string text = err.message();
    // The text becomes part of wrap's format string, where only the added %w may act as a
    // directive, so "50%" turns into "50 ".
    std::replace(text.begin(), text.end(), '%', ' ');
    return wrap(text + " (%w)", errNoVersionCommands);
}

std::string cachePath(app& a, const std::string& profileID, int64_t appID) {
    return profileHome(a, profileID) + "/versions/" + std::to_string(appID) + ".json";
}

// Guards the read-change-publish of cache files; taken after opMu, never before it, and mu is never taken inside it.
std::mutex cacheMu;

// Reads the file again under the lock, so what another request saved since the caller's own read
// is kept. The change function returns true to have the file written; it must not lock cacheMu,
// which is not recursive. A failed write is only logged, and the caller still gets the changed
// record.
template <class F>
versionCache changeCache(const std::string& path, F change) {
    std::lock_guard l(cacheMu);
    versionCache c = readVersionCache(path);
    if (change(c)) {
        if (error e = writeVersionCache(path, c)) logf("versions: {}", e.message());
    }
    return c;
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A null v gives an object with only the id, and empty fields are left out. writeVersionCache
// builds its entries with this too.
json infoJSON(const std::string& id, const versionInfo* v) {
    json o = json::object();
    o["id"] = id;
    if (v) {
        if (!v->display.empty()) o["version"] = v->display;
        if (!v->date.empty()) o["date"] = v->date;
        if (!v->minIOS.empty()) o["minIOS"] = v->minIOS;
    }
    return o;
}

// The version's package is in the library, downloaded with this account.
bool inLibrary(const std::vector<fileEntry>& files, int64_t appID, const std::string& key, const versionInfo& v) {
    // Without a display version there is nothing to compare with the file's version, so the answer
    // is no.
    if (v.display.empty()) return false;
    for (const fileEntry& f : files) {
        auto n = parseLibraryName(f.Name);
        if (f.InLibrary && n && n->appID == appID && n->key == key && f.Version == v.display) return true;
    }
    return false;
}

// The signed-in active profile, or the message for the page.
std::optional<profile> signedIn(app& a, std::string& message) {
    std::lock_guard l(a.mu);
    const accountFields& f = accountOf(a);
    profile* p = findProfile(a, f.activeID);
    if (!p || !f.acct) {
        message = "Сначала войдите в Apple ID";
        return std::nullopt;
    }
    // The profile is copied while mu is held, so the caller can use it after the lock is released.
    return *p;
}

// An ipatool failure as the page's answer: the account's usual messages, and
// a mark for an ipatool too old for versions.
void writeFailure(app& a, response& res, const std::string& profileID, const error& err) {
    logf("versions: {}", err.message());
    signInLost(a, profileID, err);
    json o{{"ok", false}, {"error", friendly(err)}};
    if (is(err, errNoVersionCommands)) o["oldIpatool"] = true;
    writeJSON(res, o);
}

// Runs one ipatool command for the profile under the Apple-account lock.
template <class T, class F>
result<T> underOp(app& a, const std::string& profileID, F run) {
    auto [ctx, cancel] = withTimeout(context::background(), 180s);
    result<T> got = error();
    {
        auto op = lockOp(a, ctx);
        // The 180 seconds also run during the wait for the lock. If they are over by now, the
        // command is not started and the context's error is returned.
        got = ctx.done() ? result<T>(ctx.err()) : run(runnerFor(a, profileID), ctx);
    }
    cancel();
    return got;
}

void versionsRoute(app& a, const request& req, response& res) {
    int64_t appID = 0, page = 0;
    bool refresh = false;
    if (decode(req, {{"id", &appID}, {"page", &page}, {"refresh", &refresh}}) || appID < 1) {
        writeError(res, refusal::failed, "Нужен числовой ID приложения");
        return;
    }
    std::string msg;
    auto p = signedIn(a, msg);
    if (!p) {
        writeError(res, refusal::failed, msg);
        return;
    }
    std::string path = cachePath(a, p->ID, appID);
    versionCache c;
    {
        std::lock_guard l(cacheMu);
        c = readVersionCache(path);
    }
    int64_t now = nowSeconds();
    // The list is fetched again on request, when it is empty, when it is over 600 seconds old, or
    // when its time lies in the future because the clock was set back. With listed at 1000, a
    // request at 1600 uses the cache and one at 1601 runs ipatool.
    if (refresh || c.ids.empty() || now - c.listed > listFresh || now < c.listed) {
        auto got = underOp<std::vector<std::string>>(
            a, p->ID, [&](const ipatoolRunner& r, const context& ctx) { return listVersions(r, ctx, appID); });
        // This comes before the cache is written, because writeVersionCache makes the folder it
        // needs and would bring back that of a removed profile.
        if (sweepForgotten(a, p->ID)) {
            writeError(res, refusal::failed, "Профиль не найден");
            return;
        }
        if (!got.ok()) {
            writeFailure(a, res, p->ID, got.err);
            return;
        }
        // Only the list and its time are replaced; details already learnt for single versions stay
        // in known.
        c = changeCache(path, [&](versionCache& x) {
            x.ids = newestFirst(got.value);
            x.listed = now;
            return true;
        });
    }
    auto files = listFiles(a);
    // The file is written only if learnMinIOS changed something. The library is listed beforehand,
    // so cacheMu is not held meanwhile.
    c = changeCache(path, [&](versionCache& x) { return learnMinIOS(x, appID, files); });

    std::string key = accountKey(p->Email);
    int64_t total = static_cast<int64_t>(c.ids.size());
    // Rounds up: 21 versions give (21 + 9) / 10 = 3 pages, and none still gives 1. A page left at
    // 0 or below becomes 1, and one past the end becomes the last.
    int64_t pages = std::max<int64_t>(1, (total + pageSize - 1) / pageSize);
    page = std::clamp<int64_t>(page, 1, pages);
    json rows = json::array();
    // The index runs over the whole list, so page 3 of 21 versions covers only index 20, and index
    // 0, the newest, appears on page 1 alone.
    for (int64_t i = (page - 1) * pageSize; i < std::min(total, page * pageSize); i++) {
        const std::string& id = c.ids[static_cast<size_t>(i)];
        auto it = c.known.find(id);
        json o = infoJSON(id, it == c.known.end() ? nullptr : &it->second);
        if (i == 0) o["newest"] = true;
        if (it != c.known.end() && inLibrary(files, appID, key, it->second)) o["inLibrary"] = true;
        rows.push_back(std::move(o));
    }
    writeJSON(res, json{{"ok", true}, {"id", appID}, {"total", total}, {"page", page}, {"pages", pages},
                        {"versions", rows}});
}

void metaRoute(app& a, const request& req, response& res) {
    int64_t appID = 0;
    std::string id;
    // Among decode errors only errNulByte refuses the request by itself. After another one the
    // values must still pass the checks, which the initial 0 and empty string do not.
    if (is(decode(req, {{"id", &appID}, {"version", &id}}), errNulByte) || appID < 1 || !digitsOnly(id)) {
        writeError(res, refusal::badRequest);
        return;
    }
    std::string msg;
    auto p = signedIn(a, msg);
    if (!p) {
        writeError(res, refusal::failed, msg);
        return;
    }
    std::string path = cachePath(a, p->ID, appID);
    versionCache c;
    {
        std::lock_guard l(cacheMu);
        c = readVersionCache(path);
    }
    // Only an identifier from the cached list may reach ipatool. With no cache file the list is
    // empty, so the versions route has to have filled it before.
    if (std::find(c.ids.begin(), c.ids.end(), id) == c.ids.end()) {
        writeError(res, refusal::failed, "Такой версии нет в списке. Откройте список версий заново.");
        return;
    }
    auto answer = [&](const versionInfo& v, const std::vector<fileEntry>& files) {
        json o = infoJSON(id, &v);
        if (inLibrary(files, appID, accountKey(p->Email), v)) o["inLibrary"] = true;
        writeJSON(res, json{{"ok", true}, {"version", o}});
    };
    // An entry with an empty display version does not count as known, and ipatool is asked again.
    if (auto it = c.known.find(id); it != c.known.end() && !it->second.display.empty()) {
        answer(it->second, listFiles(a));
        return;
    }
    auto got = underOp<versionInfo>(
        a, p->ID, [&](const ipatoolRunner& r, const context& ctx) { return versionMetadata(r, ctx, appID, id); });
    if (sweepForgotten(a, p->ID)) {
        writeError(res, refusal::failed, "Профиль не найден");
        return;
    }
    if (!got.ok()) {
        writeFailure(a, res, p->ID, got.err);
        return;
    }
    auto files = listFiles(a);
    c = changeCache(path, [&](versionCache& x) {
        // The index makes the entry if there is none, and an existing minIOS is kept. The display
        // version must be set before learnMinIOS, which finds entries by it.
        versionInfo& v = x.known[id];
        v.display = got.value.display;
        v.date = got.value.date;
        learnMinIOS(x, appID, files);
        return true;
    });
    answer(c.known[id], files);
}

void downloadRoute(app& a, const request& req, response& res) {
    int64_t appID = 0;
    std::string id, name;
    bool install = false;
    if (decode(req, {{"id", &appID}, {"version", &id}, {"name", &name}, {"install", &install}}) || appID < 1 ||
        !digitsOnly(id)) {
        writeError(res, refusal::failed, "Нужен числовой ID приложения");
        return;
    }
    profile p;
    {
        // One hold of mu covers both the sign-in check and the search for a running download. The
        // same app under another profile does not block this one.
        std::lock_guard l(a.mu);
        const accountFields& f = accountOf(a);
        profile* active = findProfile(a, f.activeID);
        if (!active || !f.acct) {
            writeError(res, refusal::failed, "Сначала войдите в Apple ID");
            return;
        }
        p = *active;
        for (auto& j : a.jobs)
            if (j->Kind == "download" && !j->Done && j->AppID == appID && j->Profile == p.ID) {
                writeError(res, refusal::failed, "Это приложение уже скачивается");
                return;
            }
    }
    versionCache c;
    {
        std::lock_guard l(cacheMu);
        c = readVersionCache(cachePath(a, p.ID, appID));
    }
    versionChoice v{id, ""};
    // If the details were never fetched, display stays empty, the library check below finds no
    // match and the download goes ahead.
    if (auto it = c.known.find(id); it != c.known.end()) v.display = it->second.display;
    if (inLibrary(listFiles(a), appID, accountKey(p.Email), versionInfo{v.display, "", ""})) {
        writeError(res, refusal::failed,
                   "Эта версия уже скачана. Она в разделе «Скачанные приложения»: установите её оттуда.");
        return;
    }
    auto j = runDownload(a, appID, name, install, p, v);
    writeJSON(res, json{{"ok", true}, {"job", j->ID}});
}

}  // namespace

result<std::vector<std::string>> listVersions(const ipatoolRunner& r, const context& ctx, int64_t appID) {
    auto [out, err] = r.run(ctx, {"list-versions", "-i", std::to_string(appID)});
    // Only a failed run is checked for missing commands; output of a successful run goes to the
    // parser.
    if (err) return versionCommandsMissing(err);
    return versionIDsFrom(out);
}

result<versionInfo> versionMetadata(const ipatoolRunner& r, const context& ctx, int64_t appID, const std::string& id) {
    auto [out, err] =
        r.run(ctx, {"get-version-metadata", "-i", std::to_string(appID), "--external-version-id", id});
    if (err) return versionCommandsMissing(err);
    return versionInfoFrom(out);
}

// A file that cannot be read, or goes over the 4 MiB limit given to readFile, counts as an empty
// cache, which makes the versions route fetch the list again.
versionCache readVersionCache(const std::string& path) {
    auto data = readFile(path, 4 << 20);
    return data.ok() ? versionCacheFrom(data.value) : versionCache{};
}

error writeVersionCache(const std::string& path, const versionCache& c) {
    json known = json::object();
    for (const auto& [id, v] : c.known) known[id] = infoJSON(id, &v);
    // infoJSON put the id inside each entry, but here it is already the key, so the copy is
    // removed.
    for (auto& [id, v] : known.items()) v.erase("id");
    json doc{{"listed", c.listed}, {"ids", c.ids}, {"versions", known}};
    std::string dir = path.substr(0, path.rfind('/'));
    // The first write for a profile may find no folder. For "x/versions/12.json" the folder is
    // "x/versions"; the modes give access to the owner alone.
    if (error e = makeDirs(dir, 0700)) return e;
    return writeFileAtomic(path, doc.dump(), 0600, ".tmp-" + randomHex(6));
}

// Copies the minimum iOS version from library packages into entries with the same display version.
// It adds no entries, so a version whose details are unknown learns nothing. The result is true
// only when a value changed, which tells changeCache whether to write.
bool learnMinIOS(versionCache& c, int64_t appID, const std::vector<fileEntry>& files) {
    bool changed = false;
    for (const fileEntry& f : files) {
        if (f.MinIOS.empty() || f.Version.empty()) continue;
        auto n = parseLibraryName(f.Name);
        if (!n || n->appID != appID) continue;
        for (auto& [id, v] : c.known)
            if (v.display == f.Version && v.minIOS != f.MinIOS) {
                v.minIOS = f.MinIOS;
                changed = true;
            }
    }
    return changed;
}

void registerVersions(app&, router& r) {
    addMessageRows("versions", messageRows{[](const errorRep& e) -> std::optional<std::string> {
                                               if (isSentinel(e, errNoVersionCommands))
                                                   return "Этот ipatool слишком старый и не умеет выбирать версии "
                                                          "приложений (нужен 2.2 или новее). Обновите ipatool.";
                                               // No value means this row has no text for the error.
                                               return std::nullopt;
                                           },
                                           nullptr});
    r.add("/api/versions", guard::header, versionsRoute);
    r.add("/api/versions/meta", guard::header, metaRoute);
    r.add("/api/versions/download", guard::header, downloadRoute);
}

}  // namespace velmora
