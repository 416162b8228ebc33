/*
 * Keeps the job list: adding, progress, the three endings, cancelling and trimming. The methods of
 * app take mu themselves, except addJobLocked, whose caller holds it. A job is shared by pointer,
 * so the code running it can still update and end it after it has left the list. Ending a job only
 * marks it; entries are removed later, by addJobLocked or clearJobs.
 */
#include <ctime>

#include "core/app.h"
#include "core/pages.h"

namespace velmora {

namespace {

// Finished jobs kept in the list (running ones always stay).
constexpr size_t maxJobs = 30;

const error errJobEnded = newError("Скачивание уже закончилось, отменить нельзя");

// Needs mu held. The job's cancel function runs under that lock, so it must not take mu, which is
// not recursive.
void markCanceled(job& j) {
    if (j.cancel) j.cancel();
    j.Done = true;
    j.Canceled = true;
    j.Stage = "canceled";
}

}  // namespace

// Takes no lock, so a job that others can still change must be read with mu held. Empty texts and
// a zero package total leave their members out. Extra goes last and cannot replace a member
// already written, such as "id", but it can supply one that was left out, such as "note".
json jobJSON(const job& j) {
    json o = json::object();
    o["id"] = j.ID;
    o["kind"] = j.Kind;
    o["title"] = j.Title;
    o["stage"] = j.Stage;
    o["pct"] = j.Pct;
    o["bytes"] = j.Bytes;
    o["done"] = j.Done;
    if (!j.Error.empty()) o["error"] = j.Error;
    if (!j.File.empty()) o["file"] = j.File;
    if (!j.Account.empty()) o["account"] = j.Account;
    if (!j.Note.empty()) o["note"] = j.Note;
    if (j.PackagesTotal > 0) {
        o["packages"] = j.Packages;
        o["packagesTotal"] = j.PackagesTotal;
    }
    if (!j.Result.is_null()) o["result"] = j.Result;
    o["started"] = j.Started;
    if (j.Canceled) o["canceled"] = true;
    if (j.Extra.is_object())
        for (auto& [k, v] : j.Extra.items())
            if (!o.contains(k)) o[k] = v;
    return o;
}

std::shared_ptr<job> app::addJobLocked(const std::string& kind, const std::string& title, cancelFunc cancel) {
    auto j = std::make_shared<job>();
    // Ids start at 1, so the 0 of a default job names no listed one.
    j->ID = ++nextID;
    j->Kind = kind;
    j->Title = title;
    j->Pct = -1;
    j->Stage = "queued";
    j->Started = static_cast<int64_t>(std::time(nullptr));
    j->cancel = std::move(cancel);
    // The new job is not done, so the trimming below cannot drop it. With 30 finished jobs listed,
    // this makes 31 and the oldest goes; with 31 running, all stay and the list exceeds its cap.
    jobs.push_back(j);
    // The list keeps the last finished jobs for the page; a running job is never dropped.
    for (auto it = jobs.begin(); jobs.size() > maxJobs && it != jobs.end();)
        it = (*it)->Done ? jobs.erase(it) : it + 1;
    pruneRetriesLocked(*this);
    return j;
}

std::shared_ptr<job> app::addJob(const std::string& kind, const std::string& title, cancelFunc cancel) {
    std::lock_guard l(mu);
    return addJobLocked(kind, title, std::move(cancel));
}

// fn runs with mu held, so it must be short and must not call a method that locks mu.
void app::update(const std::shared_ptr<job>& j, const std::function<void(job&)>& fn) {
    std::lock_guard l(mu);
    fn(*j);
}

void app::finishJob(const std::shared_ptr<job>& j, const std::function<void(job&)>& fn) {
    std::lock_guard l(mu);
    // Runs before the fields below are set, so its own changes to stage, percentage or done do not
    // last.
    if (fn) fn(*j);
    j->Stage = "done";
    j->Pct = 100;
    j->Done = true;
}

void app::failJob(const std::shared_ptr<job>& j, const std::string& message) {
    std::lock_guard l(mu);
    j->Done = true;
    j->Error = message;
}

void app::cancelJob(const std::shared_ptr<job>& j) {
    std::lock_guard l(mu);
    markCanceled(*j);
}

// An id that is not in the list gives no error, the same as a successful cancel.
error app::cancelByID(int64_t id) {
    std::lock_guard l(mu);
    for (auto& j : jobs) {
        if (j->ID != id || !j->cancel) continue;
        if (j->Done) return errJobEnded;
        markCanceled(*j);
        return {};
    }
    return {};
}

void app::cancelAll() {
    std::lock_guard l(mu);
    for (auto& j : jobs)
        if (j->cancel && !j->Done) markCanceled(*j);
}

void app::clearJobs() {
    std::lock_guard l(mu);
    std::vector<std::shared_ptr<job>> keep;
    for (auto& j : jobs)
        if (!j->Done || j->KeepOnClear) keep.push_back(j);
    // The list is replaced before the pruning call, which therefore sees only the jobs that stay.
    jobs = std::move(keep);
    pruneRetriesLocked(*this);
}

bool app::busy() {
    std::lock_guard l(mu);
    // An install counts as busy even when no job is running.
    if (installing) return true;
    for (auto& j : jobs)
        if (!j->Done) return true;
    return false;
}

}  // namespace velmora
