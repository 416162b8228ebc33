/*
 * Answers three routes and runs their long work as jobs on detached threads. Export and folder
 * import choose their files on the request thread, start a job, hand it to a thread and reply with
 * its number. A drop receives its body on the request thread under a job that already exists, and
 * only an archive goes on to a thread, under that same job. A job passes through startJob, any
 * number of showProgress calls and one endJob, and its context ties them together, since
 * cancelling the job stops the work through it.
 */
#include "library/archive_jobs.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "core/messages.h"
#include "library/drop.h"
#include "library/export.h"
#include "library/import.h"
#include "platform/window.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

// The longest any of these jobs may run.
constexpr auto archiveJobTime = 2h;

std::atomic<int> archiveThreads{0};

// Runs fn on a thread of its own, counted while it runs.
template <class F>
void spawn(F fn) {
    // Counted before the thread exists, so a spawned job that has not been scheduled yet already
    // shows in runningArchiveJobs. An exception escaping fn would end the process, so failures
    // have to come back as error values.
    archiveThreads++;
    std::thread([fn = std::move(fn)]() mutable {
        fn();
        archiveThreads--;
    }).detach();
}

// Captured by value in the thread's closure, because the handler that made it has returned by the
// time the thread works.
struct archiveJob {
    context ctx;
    cancelFunc cancel;
    std::shared_ptr<job> j;
};

// Built on the background context rather than on the request, so the work outlives the reply. The
// job receives cancel, which is how cancelling it reaches the running copy.
archiveJob startJob(app& a, const std::string& kind, const std::string& title) {
    auto [ctx, cancel] = withTimeout(context::background(), archiveJobTime);
    auto j = a.addJob(kind, title, cancel);
    return {ctx, cancel, j};
}

void showProgress(app& a, const std::shared_ptr<job>& j, const std::string& stage, const copyProgress& p) {
    a.update(j, [&](job& x) {
        // The worker may still report progress after its job was cancelled, and an ended job must
        // keep its final state.
        if (x.Done) return;
        x.Stage = stage;
        x.Bytes = static_cast<int64_t>(p.bytes);
        // Rounds down, so 300 of 1200 bytes gives 25 and 1199 of 1200 gives 99. An unknown total
        // gives -1 instead of a division by zero.
        x.Pct = p.totalBytes > 0 ? static_cast<int>(p.bytes * 100 / p.totalBytes) : -1;
        x.Packages = p.packages;
        x.PackagesTotal = p.totalPackages;
    });
}

// The one ending of a job: a cancelled one was marked by whoever cancelled it.
void endJob(app& a, archiveJob& w, const std::string& what, const error& err, json result) {
    // Read before w.cancel() below: afterwards the context would count as cancelled for every job,
    // and no result or failure would be recorded.
    bool canceled = is(w.ctx.err(), contextCanceled);
    w.cancel();
    if (canceled) return;
    if (err) {
        logf("{}: {}", what, err.message());
        a.failJob(w.j, friendly(err));
        return;
    }
    a.finishJob(w.j, [&](job& x) { x.Result = std::move(result); });
}

void importJob(app& a, archiveJob w, std::vector<std::string> archives) {
    // The counts in r reach the job only on success, as endJob drops the result when err is set.
    auto [r, err] = importArchives(a, archives, w.ctx, [&](const copyProgress& p) { showProgress(a, w.j, "unpack", p); });
    endJob(a, w, "import", err, importResultJSON(r));
}

}  // namespace

// The threads hold the app by reference, so it must outlive them.
int runningArchiveJobs() { return archiveThreads.load(); }

void registerArchiveRoutes(router& r) {
    r.add("/api/library-export", guard::header, [](app& a, const request& req, response& res) {
        std::vector<std::string> paths;
        // A body that does not decode is taken as an empty list, not refused.
        if (decode(req, {{"paths", &paths}})) paths.clear();  // no paths: the whole library
        // Chosen before a job is made, so a refusal answers with job 0 and leaves no failed job
        // behind.
        auto chosen = exportChoice(a, paths);
        if (!chosen.ok()) {
            writeJSON(res, json{{"ok", false}, {"job", 0}, {"error", friendly(chosen.err)}});
            return;
        }
        archiveJob w = startJob(a, "export", "Выгрузка в архив");
        spawn([&a, w, packages = std::move(chosen.value)]() mutable {
            auto got = exportPackages(a, packages, w.ctx,
                                      [&](const copyProgress& p) { showProgress(a, w.j, "pack", p); });
            json result = nullptr;
            if (got.ok()) {
                result = json{{"file", got.value.path}, {"count", got.value.count}};
                // Skipped when the job was cancelled as the archive was being completed, so no
                // folder window opens for it.
                if (!w.ctx.done()) platform::openFolder(parentOf(got.value.path));
            }
            endJob(a, w, "export", got.ok() ? error() : got.err, result);
        });
        writeJSON(res, json{{"ok", true}, {"job", w.j->ID}, {"error", ""}});
    });

    r.add("/api/library-import", guard::header, [](app& a, const request&, response& res) {
        std::vector<std::string> archives;
        for (auto& p : folderArchives(a))
            if (hasPackages(p)) archives.push_back(p);
        if (archives.empty()) {
            writeJSON(res, json{{"ok", false}, {"job", 0}, {"error", friendly(newError(msgNoArchives))}});
            return;
        }
        archiveJob w = startJob(a, "import", "Добавление из папки");
        spawn([&a, w, archives = std::move(archives)] { importJob(a, w, archives); });
        writeJSON(res, json{{"ok", true}, {"job", w.j->ID}, {"error", ""}});
    });

    // The upload is the request itself: the job starts with it, shows the bytes
    // as they arrive and can cancel it; an archive is imported after the reply.
    r.add("/api/drop", guard::header, [](app& a, const request& req, response& res) {
        if (req.method != "POST") {
            writeError(res, refusal::method);
            return;
        }
        std::string name = req.queryParam("name");
        auto refuse = [&](const error& e, int64_t job = 0) {
            writeJSON(res, json{{"ok", false}, {"name", ""}, {"job", job}, {"error", friendly(e)}});
        };
        if (!droppable(name)) return refuse(newError(msgDropType));
        // Stays 0 when the header is absent or not a number. The total is then unknown and
        // showProgress sets the percentage to -1.
        uint64_t length = 0;
        try {
            length = std::stoull(req.header("Content-Length"));
        } catch (...) {
        }
        archiveJob w = startJob(a, "drop", droppedTitle(name));
        // A dropped package may be gigabytes: the server's request deadline moves with the copy's.
        req.allowBodyTime(archiveJobTime);
        a.update(w.j, [](job& x) { x.Stage = "receive"; });
        droppedFile d = receiveDropped(a, name, req.readBody, w.ctx, maxDroppedFile, [&](uint64_t n) {
            copyProgress p;
            p.bytes = n;
            p.totalBytes = length;
            showProgress(a, w.j, "receive", p);
        });
        if (d.err) {
            // Ended before the reply, so the job is already closed when the page learns its
            // number.
            endJob(a, w, "drop", d.err, nullptr);
            return refuse(d.err, w.j->ID);
        }
        json reply{{"ok", true}, {"name", d.name}, {"job", w.j->ID}, {"error", ""}};
        if (!d.archive) {
            endJob(a, w, "drop", {}, json{{"name", d.name}});
        } else {
            // The job stays open after the reply, and importJob ends it. Calling endJob here as
            // well would cancel the context the import still needs.
            spawn([&a, w, path = d.path] { importJob(a, w, {path}); });
        }
        writeJSON(res, reply);
    });
}

}  // namespace velmora
