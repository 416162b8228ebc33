#include "device/install_job.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/fsutil.h"
#include "base/log.h"
#include "base/strings.h"
#include "core/messages.h"
#include "device/fields.h"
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

// Installs run in the order they were accepted: each job gets a ticket as it is
// made and waits for its turn before it takes installMu. Waiting threads would
// otherwise take the lock in whatever order the scheduler wakes them. The
// queue's lock comes before mu (a job is added while it is held) and is never
// taken while mu is held.
struct installQueue {
    std::mutex mu;
    std::condition_variable turn;
    uint64_t next = 0;     // the ticket of the next accepted install
    uint64_t serving = 0;  // the ticket whose turn it is
};

// Ends a turn however the task ends.
struct turnDone {
    installQueue& q;
    ~turnDone() {
        {
            std::lock_guard l(q.mu);
            q.serving++;
        }
        q.turn.notify_all();
    }
};

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void installTask(app& a, const std::shared_ptr<job>& j, const std::string& path, uint64_t ticket) {
    installQueue& q = a.slot<installQueue>();
    {
        std::unique_lock l(q.mu);
        q.turn.wait(l, [&] { return q.serving == ticket; });
    }
    turnDone done{q};
    std::lock_guard hold(a.installMu);
    bool goodbye;
    {
        std::lock_guard l(a.mu);
        goodbye = a.closedAt.has_value();
        a.installing = !goodbye;
    }
    if (goodbye) {
        a.cancelJob(j);
        return;
    }

    if (auto meta = packageInfo(path); meta.ok()) {
        std::string account = maskEmail(meta.value.AppleID);
        a.update(j, [&](job& x) {
            x.File = path;
            x.Account = account;
            if (!meta.value.Name.empty()) x.Title = meta.value.Name;
        });
    }

    error err;
    auto pkg = openPackage(path);
    if (!pkg.ok()) {
        err = pkg.err;
    } else {
        err = installIPA(
            *pkg.value.src, pkg.value.size,
            [&](const std::string& stage, int pct) {
                a.update(j, [&](job& x) {
                    x.Stage = stage;
                    x.Pct = pct;
                });
            },
            context::background(), installJobWaits);
        pkg.value.release();
    }

    if (err) {
        logf("install {}: {}", baseName(path), err.message());
        a.failJob(j, friendly(err));
    } else {
        a.finishJob(j);
    }

    std::lock_guard l(a.mu);
    a.installing = false;
    // The watcher looks at the phone again and refreshes its app list at once.
    deviceFields& d = deviceOf(a);
    d.devCheck = {};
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

result<openedPackage> openPackage(const std::string& path) {
    auto f = fileReaderAt::open(path);
    if (!f.ok()) return f.err;
    auto size = f.value->size();
    if (!size.ok()) return size.err;  // the reader closes the file
    openedPackage p;
    p.src = std::move(f.value);
    p.size = size.value;
    p.release = [src = p.src]() mutable { src.reset(); };
    return p;
}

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
