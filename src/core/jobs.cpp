#include <ctime>

#include "core/app.h"

namespace velmora {

const char* const appVersion = "1.6.25";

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
    o["started"] = j.Started;
    if (j.Canceled) o["canceled"] = true;
    return o;
}

std::shared_ptr<job> app::addJob(const std::string& kind, const std::string& title) {
    auto j = std::make_shared<job>();
    std::lock_guard l(mu);
    j->ID = ++nextID;
    j->Kind = kind;
    j->Title = title;
    j->Pct = -1;
    j->Stage = "queued";
    j->Started = static_cast<int64_t>(std::time(nullptr));
    jobs.push_back(j);
    if (jobs.size() > 30) jobs.erase(jobs.begin(), jobs.end() - 30);
    return j;
}

void app::update(const std::shared_ptr<job>& j, const std::function<void(job&)>& fn) {
    std::lock_guard l(mu);
    fn(*j);
}

error app::cancelJob(int64_t id) {
    static const error ended = newError("Скачивание уже закончилось, отменить нельзя");
    std::lock_guard l(mu);
    for (auto& j : jobs) {
        if (j->ID != id || j->Kind != "download") continue;
        if (j->Done || !j->cancel) return ended;
        j->cancel();
        j->Done = true;
        j->Canceled = true;
        j->Stage = "canceled";
        return {};
    }
    return {};
}

void app::clearJobs() {
    std::lock_guard l(mu);
    std::vector<std::shared_ptr<job>> keep;
    for (auto& j : jobs)
        if (!j->Done || j->Kind == "setup") keep.push_back(j);
    jobs = std::move(keep);
}

bool app::busy() {
    std::lock_guard l(mu);
    if (installing) return true;
    for (auto& j : jobs)
        if (!j->Done) return true;
    return false;
}

void kick::signal() {
    {
        std::lock_guard l(m_);
        pending_ = true;
    }
    cv_.notify_one();
}

bool kick::wait(const context& ctx, clock::duration timeout) {
    auto deadline = clock::now() + timeout;
    auto reg = ctx.onDone([this] {
        std::lock_guard l(m_);
        cv_.notify_all();
    });
    std::unique_lock l(m_);
    cv_.wait_until(l, deadline, [&] { return pending_ || ctx.done(); });
    bool got = pending_;
    pending_ = false;
    return got;
}

}  // namespace velmora
