/*
 * Downloads apps as background jobs and tells what a profile already has. The download route
 * checks the request and calls runDownload, which creates the job and starts downloadTask on a
 * detached thread. The task waits for the operation lock, lets ipatool write into "incoming", then
 * moves the package into the library under its final name. That name carries the app id and the
 * account key, and downloadedIDs and knownPurchases read ownership back from it. Account fields
 * and the job list are read with mu held, while slow work such as listing files and running
 * ipatool is done without it.
 */
#include "account/downloads.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "account/account_check.h"
#include "account/ipatool.h"
#include "account/names.h"
#include "account/profile_store.h"
#include "account/setup.h"
#include "base/fsutil.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/messages.h"
#include "core/pages.h"
#include "core/router.h"
#include "device/install_job.h"
#include "library/ipameta.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace velmora {

namespace {

json ownedJSON(const ownedApp& a) {
    json o = json::object();
    o["id"] = a.ID;
    o["bundleID"] = a.BundleID;
    o["name"] = a.Name;
    o["version"] = a.Version;
    o["purchaseDate"] = a.Date;
    if (!a.Icon.empty()) o["icon"] = a.Icon;
    return o;
}

// A missing file, a folder or anything else that is not a regular file counts as 0, so callers can
// add sizes up without checking first.
int64_t fileSize(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

// Errors are ignored because usually some of these paths do not exist: this runs after failed
// downloads and after finished ones.
void removeDownload(const std::string& output) {
    std::error_code ec;
    fs::remove(output, ec);
    fs::remove(output + ".tmp", ec);
    fs::remove_all(output + ".tmp.ipatool-parts", ec);
}

}  // namespace

int64_t downloadedBytes(const std::string& output) {
    int64_t n = fileSize(output + ".tmp");
    std::error_code ec;
    // A missing parts folder ends the loop at once, and files may vanish while ipatool works. The
    // error codes keep such cases from throwing, which on the ticker thread would end the program.
    // With 3 MB in the .tmp file and parts of 1 and 2 MB the result is 6 MB.
    for (auto it = fs::directory_iterator(output + ".tmp.ipatool-parts", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        std::error_code e2;
        if (!it->is_directory(e2)) n += fileSize(it->path().string());
    }
    return n;
}

std::vector<int64_t> downloadedIDs(const std::vector<fileEntry>& files, const std::string& email) {
    std::vector<int64_t> ids;
    std::string key = accountKey(email);
    for (auto& f : files) {
        if (!f.InLibrary) continue;
        auto n = parseLibraryName(f.Name);
        // The account key must match too, so an app downloaded with another Apple ID does not
        // count for this one.
        if (n && n->key == key) ids.push_back(n->appID);
    }
    return ids;
}

// Takes mu itself, so call it without holding mu. The e-mail is copied out under the lock, and the
// library is listed after its release.
std::vector<ownedApp> knownPurchases(app& a, const std::string& profileID) {
    std::vector<ownedApp> out;
    std::string email;
    {
        std::lock_guard l(a.mu);
        const accountFields& f = accountOf(a);
        if (f.knownOwned) out = f.knownOwned(a, profileID);
        if (const profile* p = findProfile(a, profileID)) email = p->Email;
    }
    // Without an e-mail no library file can be matched, so only the ownership checks count.
    if (email.empty()) return out;
    std::string key = accountKey(email);
    for (auto& file : listFiles(a)) {
        if (!file.InLibrary) continue;
        auto n = parseLibraryName(file.Name);
        if (!n || n->key != key) continue;
        // The first entry for an app wins: one from the ownership checks stays as it is, and of
        // two library files with the same app id the first listed gives the version.
        if (std::any_of(out.begin(), out.end(), [&](const ownedApp& o) { return o.ID == n->appID; })) continue;
        ownedApp o;
        o.ID = n->appID;
        o.Name = file.Title;  // "" when the package names no app: the page shows its ID
        o.BundleID = file.Bundle;
        o.Version = file.Version;
        out.push_back(std::move(o));
    }
    return out;
}

namespace {

// The thread's body. Everything but the app is passed by value, since the request that started the
// job may be over. Each way out calls finish once, which releases the operation lock and the
// context.
void downloadTask(app& a, std::shared_ptr<job> j, context ctx, cancelFunc cancel, int64_t appID, bool install,
                  profile p, std::string name, versionChoice v) {
    // May return without the lock when ctx ends during the wait, hence the owns_lock test in
    // finish and the ctx check below.
    auto op = lockOp(a, ctx);
    auto finish = [&] {
        if (op.owns_lock()) op.unlock();
        cancel();
    };
    if (ctx.done()) {
        // A cancelled job was marked by whoever cancelled it.
        if (!is(ctx.err(), contextCanceled)) a.failJob(j, friendly(ctx.err()));
        finish();
        return;
    }
    a.update(j, [&](job& x) { x.Stage = "download"; });
    error err;
    std::string finalPath, newTitle;
    std::string incoming = a.libDir + "/incoming";
    // Made for each download, because removeIncoming deletes the whole folder at start-up.
    if ((err = makeDirs(incoming, 0700))) {
        a.failJob(j, friendly(err));
        finish();
        return;
    }
    std::string part = namePart(name);
    // A version's download never shares its temporary name with the newest one's.
    std::string output = incoming + "/" + ipaFileName(v.id.empty() ? part : part + " v" + v.id, appID, p.Email);

    std::mutex tickMu;
    std::condition_variable tickCv;
    bool stop = false;
    // The download call below blocks, so this thread reads the size from disk every half second to
    // show progress. Zero is not reported.
    std::thread ticker([&] {
        std::unique_lock l(tickMu);
        while (!tickCv.wait_for(l, 500ms, [&] { return stop; })) {
            int64_t n = downloadedBytes(output);
            if (n >= 1) a.update(j, [&](job& x) { x.Bytes = n; });
        }
    });
    auto got = runnerFor(a, p.ID).download(ctx, appID, output, v.id);
    {
        std::lock_guard l(tickMu);
        // Set under tickMu so the notify cannot fall between the ticker's test and its wait, which
        // would delay the join by up to 500 ms.
        stop = true;
    }
    tickCv.notify_all();
    // The ticker uses output and j by reference, so it must end before this function does. Joining
    // here also keeps a late tick from overwriting the final size.
    ticker.join();

    if (!got.ok()) {
        err = got.err;
        removeDownload(output);
    }
    // Checked even when the download succeeded: a package that arrives just as the job is
    // cancelled is deleted too. A passed time limit is not a cancellation, so a package that is
    // already complete is kept.
    if (is(ctx.err(), contextCanceled)) {
        removeDownload(output);
        finish();
        return;
    }
    if (!err) {
        std::string from = got.value;
        // An unreadable package is no failure here; the file then keeps the name it was asked for
        // with.
        auto m = packageInfo(from);
        // Asked for without a name: the package names the file and the job.
        if (name.empty() && m.ok() && !cleanName(m.value.Name).empty()) {
            part = cleanName(m.value.Name);
            newTitle = m.value.Name;
        }
        if (!v.id.empty()) {
            // The package's own version comes first, then the one given with the request, then the
            // identifier. A package saying 2.1 with display "2.0" and id 55 gives "2.1"; with
            // neither version known it is "v55".
            std::string shown = m.ok() && !cleanName(m.value.Version).empty() ? cleanName(m.value.Version)
                                : !cleanName(v.display).empty()             ? cleanName(v.display)
                                                                            : "v" + v.id;
            part += " " + shown;
            // A title given by the page already has its version from runDownload, so only a name
            // taken from the package needs it added.
            if (!newTitle.empty()) newTitle += " " + shown;
        }
        finalPath = a.libDir + "/" + ipaFileName(part, appID, p.Email);
        std::error_code ec;
        // Both paths lie under libDir, so the package appears in the library in one step, not half
        // copied. A file already there under this name is replaced.
        fs::rename(from, finalPath, ec);
        if (ec) {
            err = newError("rename " + from + ": " + ec.message());
            fs::remove(from, ec);
        }
        removeDownload(output);
    }
    if (err) {
        logf("download {}: {}", appID, err.message());
        a.failJob(j, friendly(err));
    } else {
        int64_t size = fileSize(finalPath);
        a.finishJob(j, [&](job& x) {
            if (!newTitle.empty()) x.Title = newTitle;
            x.File = finalPath;
            // The last tick may be half a second old, so the size of the finished file replaces
            // it.
            if (size > 0) x.Bytes = size;
        });
        // The operation lock is still held here; finish releases it afterwards.
        if (install) installDownloaded(a, j, finalPath);
    }
    // Called without mu, which it takes. If the failure means the sign-in is gone, the active
    // account is cleared when it is still this profile's.
    signInLost(a, p.ID, err);
    finish();
}

}  // namespace

std::shared_ptr<job> runDownload(app& a, int64_t appID, const std::string& name, bool install, const profile& p,
                                 const versionChoice& version) {
    std::string base = trimSpace(name);
    std::string title = base.empty() ? idTitle(appID) : base;
    // "Foo" with id 55 becomes "Foo v55", or "Foo 2.0" when the display version is known.
    if (!version.id.empty()) title += " " + (version.display.empty() ? "v" + version.id : version.display);
    // The hour includes the wait for other operations, not just the transfer.
    auto [ctx, cancel] = withTimeout(context::background(), 1h);
    auto j = a.addJob("download", title, cancel);
    // The download route finds duplicates by Profile and AppID, and the delete route refuses while
    // a job with this Profile is unfinished.
    a.update(j, [&](job& x) {
        x.Profile = p.ID;
        x.Account = maskEmail(p.Email);
        x.AppID = appID;
    });
    {
        // What the page sends to start the same download again if this one fails.
        json body = {{"id", appID}, {"name", name}, {"install", install}};
        std::string route = "download";
        if (!version.id.empty()) {
            route = "versions/download";
            body["version"] = version.id;
        }
        std::lock_guard l(a.mu);
        setRetryLocked(a, j->ID, {{"route", route}, {"body", std::move(body)}});
    }
    // Started last, so a job that fails at once already has its retry data. The app is passed by
    // reference and must outlive the thread.
    std::thread(downloadTask, std::ref(a), j, ctx, cancel, appID, install, p, base, version).detach();
    return j;
}

void addDownloadRoutes(router& r) {
    r.add("/api/purchases", guard::header, [](app& a, const request& req, response& res) {
        std::string id;
        int64_t page = 0, limit = 0;
        // Only a NUL byte is a bad request here. After any other decoding error the values go on
        // to the checks below: page 0 becomes 1, limit 0 or 500 becomes 100.
        if (is(decode(req, {{"profile", &id}, {"page", &page}, {"limit", &limit}}), errNulByte)) {
            writeError(res, refusal::badRequest);
            return;
        }
        if (page < 1) page = 1;
        if (limit < 1 || limit > 100) limit = 100;
        {
            std::lock_guard l(a.mu);
            if (!findProfile(a, id)) {
                writeError(res, refusal::failed, "Профиль не найден");
                return;
            }
        }
        // No release of ipatool lists purchases: without the command the list
        // is what is known here, and the answer says so ("history": false).
        auto tool = toolOf(a);
        bool history = tool && tool->ready() && tool->abilities().listPurchases;
        auto [ctx, cancel] = withTimeout(context::background(), 180s);
        result<ipatoolRunner::purchaseList> got = error();
        if (!history) {
            auto known = knownPurchases(a, id);
            // Everything known goes out on page 1. Later pages are empty lists with the same
            // total, so a reader asking for more finds the end.
            got = ipatoolRunner::purchaseList{std::vector<ownedApp>(), static_cast<int64_t>(known.size())};
            if (page == 1) got.value.apps = std::move(known);
        } else {
            // The lock is held for this branch only, so fetching artwork later does not block
            // other operations.
            auto op = lockOp(a, ctx);
            got = ctx.done() ? result<ipatoolRunner::purchaseList>(ctx.err())
                             : runnerFor(a, id).purchases(ctx, static_cast<int>(page), static_cast<int>(limit));
        }
        // mu was free during the run, so the profile may have been deleted meanwhile.
        if (sweepForgotten(a, id)) {
            cancel();
            writeError(res, refusal::failed, "Профиль не найден");
            return;
        }
        if (!got.ok()) {
            cancel();
            signInLost(a, id, got.err);
            writeError(res, refusal::failed, friendly(got.err));
            return;
        }
        // The function is copied out so that it runs without mu. It shares the context above, so
        // artwork gets only what is left of the 180 seconds.
        std::function<void(const context&, std::vector<ownedApp>&)> icons;
        {
            std::lock_guard l(a.mu);
            icons = accountOf(a).attachIcons;
        }
        if (got.value.apps && icons) icons(ctx, *got.value.apps);
        cancel();
        // No list at all is sent as null, an empty list as [].
        json apps = nullptr;
        if (got.value.apps) {
            apps = json::array();
            for (auto& x : *got.value.apps) apps.push_back(ownedJSON(x));
        }
        writeJSON(res,
                  json{{"ok", true}, {"apps", apps}, {"total", got.value.total}, {"page", page}, {"history", history}});
    });

    r.add("/api/download", guard::header, [](app& a, const request& req, response& res) {
        int64_t id = 0;
        std::string name;
        bool install = false;
        // A body that is not a numeric id is the user's mistake here, not a bad request.
        if (decode(req, {{"id", &id}, {"name", &name}, {"install", &install}}) || id < 1) {
            writeError(res, refusal::failed, "Нужен числовой ID приложения");
            return;
        }
        profile p;
        {
            std::lock_guard l(a.mu);
            const accountFields& f = accountOf(a);
            profile* active = findProfile(a, f.activeID);
            // An active profile alone is not enough: its sign-in may have been lost.
            if (!active || !f.acct) {
                writeError(res, refusal::failed, "Сначала войдите в Apple ID");
                return;
            }
            // Copied, because the profile is used after mu is released.
            p = *active;
            for (auto& j : a.jobs)
                if (j->Kind == "download" && !j->Done && j->AppID == id && j->Profile == p.ID) {
                    writeError(res, refusal::failed, "Это приложение уже скачивается");
                    return;
                }
        }
        // Any version in the library counts, since only the app id and the account key are
        // compared.
        auto ids = downloadedIDs(listFiles(a), p.Email);
        if (std::find(ids.begin(), ids.end(), id) != ids.end()) {
            writeError(res, refusal::failed,
                       "Это приложение уже скачано с этого аккаунта. Оно в разделе «Скачанные приложения». Чтобы "
                       "скачать заново, сначала удалите файл.");
            return;
        }
        runDownload(a, id, name, install, p);
        writeJSON(res, json{{"ok", true}});
    });
}

namespace {

struct downloadScratch {
    std::string email;  // of the signed-in account
};

}  // namespace

void addDownloadState(app& a) {
    app::stateHook h;
    h.locked = [](app& a, stateBuild& b) {
        const accountFields& f = accountOf(a);
        // The e-mail is read here under mu and kept for the after hook, which matches it against
        // the files.
        b.scratch<downloadScratch>().email = f.acct ? f.acct->Email : "";
        b.doc["downloaded"] = json::array();
    };
    // After the library's hook, whose listing this reads (registered first).
    h.after = [](app&, stateBuild& b) {
        // Needs the library's hook to have set its listing for this document; files is used
        // without a check.
        b.doc["downloaded"] = downloadedIDs(*b.scratch<libraryListing>().files, b.scratch<downloadScratch>().email);
    };
    a.stateHooks.push_back(std::move(h));
}

void removeIncoming(app& a) {
    std::error_code ec;
    fs::remove_all(a.libDir + "/incoming", ec);
}

}  // namespace velmora
