#include "device/install_job.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fsutil.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "core/messages.h"
#include "core/pages.h"
#include "device/compat.h"
#include "device/errors.h"
#include "device/fields.h"
#include "device/usbmux.h"
#include "device/messages.h"
#include "library/ipameta.h"
#include "library/library.h"

namespace velmora {

const char* const msgFileNotFound = "Файл не найден в папке загрузок";
const char* const msgWaitForInstall = "Дождитесь окончания текущей установки";
const char* const noteConnectIPhone = "Файл скачан. Подключите iPhone и нажмите «Установить».";

installWaits installJobWaits;

namespace {

std::atomic<int> installThreads{0};

// A batch runs as a pipeline of two turns per job, both in the order the jobs
// were accepted: the upload turn (under installMu: one upload at a time) and
// the install turn (the phone installs one package at a time). A job uploads
// only when one of the two staging slots is free, so it overlaps the phone's
// install of the package before it and at most two packages are on the
// phone's staging folder at once, each under its slot's name. Results are
// published in the install turn, so they come in the order of acceptance; a
// job that fails early still takes its install turn, but frees its slot at
// once. The queue's lock comes before mu and is never taken while mu is held.
struct installQueue {
    std::mutex mu;
    std::condition_variable turn;
    uint64_t next = 0;      // the ticket of the next accepted install
    uint64_t uploads = 0;   // tickets whose upload turn is over
    uint64_t installs = 0;  // tickets whose install turn is over
    bool slotTaken[2] = {false, false};
    int inFlight = 0;  // jobs between the start of their upload and their result
};

// One job's two turns and its staging slot, given back however the job ends.
struct jobTurns {
    installQueue& q;
    uint64_t ticket;
    int slot = -1;
    bool uploadEnded = false, installEnded = false;

    void waitUpload() {
        std::unique_lock l(q.mu);
        q.turn.wait(l, [&] { return q.uploads == ticket && (!q.slotTaken[0] || !q.slotTaken[1]); });
        slot = q.slotTaken[0] ? 1 : 0;
        q.slotTaken[slot] = true;
    }
    void freeSlot() {
        if (slot < 0) return;
        {
            std::lock_guard l(q.mu);
            q.slotTaken[slot] = false;
        }
        slot = -1;
        q.turn.notify_all();
    }
    void endUpload() {
        if (uploadEnded) return;
        uploadEnded = true;
        {
            std::lock_guard l(q.mu);
            q.uploads++;
        }
        q.turn.notify_all();
    }
    void waitInstall() {
        std::unique_lock l(q.mu);
        q.turn.wait(l, [&] { return q.installs == ticket; });
    }
    void endInstall() {
        if (installEnded) return;
        installEnded = true;
        {
            std::lock_guard l(q.mu);
            q.installs++;
        }
        q.turn.notify_all();
    }
    ~jobTurns() {
        freeSlot();
        endUpload();
        waitInstall();
        endInstall();
    }
};

json tooNewJSON(const iosTooOldError& e, const ipaMeta& meta) {
    return json{{"need", e.Need},
                {"have", e.Have},
                {"appId", meta.ItemID > 0 ? std::to_string(meta.ItemID) : ""},
                {"bundleId", meta.BundleID}};
}

// The upload turn: the package opened once, its metadata read once, checked
// against the phone the watcher knows, and staged.
result<stagedPtr> uploadTurn(app& a, const std::shared_ptr<job>& j, const std::string& path, int slot,
                             ipaMeta& meta) {
    auto f = fileReaderAt::open(path);
    if (!f.ok()) return f.err;
    auto size = f.value->size();
    if (!size.ok()) return size.err;
    auto m = ipaMetaFrom(*f.value, size.value);
    if (!m.ok()) return m.err;
    meta = std::move(m.value);
    std::string account = maskEmail(meta.AppleID);
    usbDevice dev;
    a.update(j, [&](job& x) {
        x.File = path;
        x.Account = account;
        if (!meta.Name.empty()) x.Title = meta.Name;
    });
    {
        std::lock_guard l(a.mu);
        dev = deviceOf(a).deviceUSB;
    }
    if (dev.UDID.empty()) {  // the watcher has not looked yet
        auto found = firstDevice(context::background());
        if (!found.ok()) return asLinkFailure(found.err);
        dev = found.value;
    }
    auto progress = [&](const std::string& stage, int pct) {
        a.update(j, [&](job& x) {
            x.Stage = stage;
            x.Pct = pct;
        });
    };
    return stageIPA(dev, *f.value, size.value, meta, progress, context::background(), installJobWaits,
                    "-" + std::to_string(slot));
}

void installTask(app& a, const std::shared_ptr<job>& j, const std::string& path, uint64_t ticket) {
    installQueue& q = a.slot<installQueue>();
    jobTurns turns{q, ticket};
    turns.waitUpload();

    bool goodbye;
    std::optional<result<stagedPtr>> staged;
    ipaMeta meta;
    {
        std::lock_guard hold(a.installMu);
        {
            std::lock_guard ql(q.mu);
            std::lock_guard l(a.mu);
            goodbye = leavingLocked(a, clock::now());
            if (!goodbye) {
                q.inFlight++;
                a.installing = true;
            }
        }
        if (!goodbye) staged = uploadTurn(a, j, path, turns.slot, meta);
    }
    if (!staged || !staged->ok()) turns.freeSlot();  // nothing of it is on the phone
    turns.endUpload();
    turns.waitInstall();
    if (goodbye) {
        a.cancelJob(j);
        return;
    }

    error err = staged->err;
    if (staged->ok()) {
        err = installStagedPackage(*staged->value, [&](const std::string& stage, int pct) {
            a.update(j, [&](job& x) {
                x.Stage = stage;
                x.Pct = pct;
            });
        });
        staged->value.reset();
        turns.freeSlot();
    }

    if (err) {
        logf("install {}: {}", baseName(path), err.message());
        if (auto old = as<iosTooOldError>(err))
            a.update(j, [&](job& x) { x.Extra = json{{"tooNew", tooNewJSON(*old, meta)}}; });
        a.failJob(j, friendly(err));
    } else {
        a.finishJob(j);
    }

    std::lock_guard ql(q.mu);
    std::lock_guard l(a.mu);
    a.installing = --q.inFlight > 0;
    // The watcher looks at the phone again and refreshes its app list at once.
    deviceFields& d = deviceOf(a);
    d.devCheck = {};
    d.freeAt = {};
    d.installedAt = {};
    d.installedLoading = false;
}

// The accepted absolute path of an existing package, or nothing.
std::optional<std::string> acceptedPackage(app& a, const std::string& path) {
    auto [abs, ok] = managedFile(a, path);
    if (!ok || !isFile(abs)) return std::nullopt;
    return abs;
}

}  // namespace

int runningInstalls() { return installThreads.load(); }

std::shared_ptr<job> runInstall(app& a, const std::string& path) {
    installQueue& q = a.slot<installQueue>();
    std::shared_ptr<job> j;
    uint64_t ticket;
    {
        // Job and ticket in one hold: the queue's order is the job list's order.
        std::lock_guard l(q.mu);
        j = a.addJob("install", baseName(path));
        ticket = q.next++;
    }
    {
        std::lock_guard l(a.mu);
        setRetryLocked(a, j->ID, {{"route", "install"}, {"body", {{"path", pathForPage(path)}}}});
    }
    a.update(j, [](job& x) { x.Stage = "queued"; });
    installThreads++;
    std::thread([&a, j, path, ticket] {
        installTask(a, j, path, ticket);
        installThreads--;
    }).detach();
    return j;
}

void installDownloaded(app& a, const std::shared_ptr<job>& download, const std::string& path) {
    bool ready;
    {
        std::lock_guard l(a.mu);
        const deviceInfo& d = deviceOf(a).device;
        ready = d.Connected && d.Problem.empty();
    }
    if (ready) {
        runInstall(a, path);
        return;
    }
    a.update(download, [](job& x) { x.Note = noteConnectIPhone; });
}

void registerInstaller(app&, router& r) {
    registerDeviceMessages();

    r.add("/api/install", guard::header, [](app& a, const request& req, response& res) {
        std::string path;
        if (decode(req, {{"path", &path}}) || path.empty()) {
            writeError(res, refusal::badRequest);
            return;
        }
        auto abs = acceptedPackage(a, path);
        if (!abs) {
            writeError(res, refusal::failed, msgFileNotFound);
            return;
        }
        {
            std::lock_guard l(a.mu);
            if (a.installing) {
                writeError(res, refusal::failed, msgWaitForInstall);
                return;
            }
        }
        runInstall(a, *abs);
        writeJSON(res, json{{"ok", true}});
    });

    r.add("/api/install-many", guard::header, [](app& a, const request& req, response& res) {
        std::vector<std::string> paths;
        if (decode(req, {{"paths", &paths}}) || paths.empty() || paths.size() > 100) {
            writeError(res, refusal::badRequest);
            return;
        }
        std::vector<std::string> accepted;
        for (auto& p : paths) {
            auto abs = acceptedPackage(a, p);
            if (!abs) {
                writeError(res, refusal::failed, msgFileNotFound);
                return;
            }
            accepted.push_back(*abs);
        }
        for (auto& p : accepted) runInstall(a, p);
        writeJSON(res, json{{"ok", true}, {"count", accepted.size()}});
    });
}

}  // namespace velmora
