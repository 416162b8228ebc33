#include "core/pages.h"

#include <map>
#include <set>

namespace velmora {

namespace {

struct openPages {
    struct seenAt {
        clock::time_point seen;
        bool gone = false;
    };
    std::map<std::string, seenAt> byID;
    std::string window;  // the app window's page, once it was seen
};

struct retries {
    std::map<int64_t, json> byJob;
};

// Pages seen this long ago are forgotten, so the record stays small.
constexpr auto pageMemory = std::chrono::minutes(10);
// Longer than a poll takes to answer, shorter than the 3 s a goodbye waits.
constexpr auto goneGrace = std::chrono::seconds(2);

}  // namespace

void notePageLocked(app& a, const std::string& id, clock::time_point now) {
    if (!id.empty()) {
        auto& p = a.slot<openPages>().byID[id];
        // A poll that was under way when its page said goodbye is no sign of life; a page
        // shown again later (back from the browser's page cache) is alive once more.
        if (p.gone && now - p.seen < goneGrace) return;
        p.seen = now;
        p.gone = false;
        if (id.starts_with(windowPagePrefix)) a.slot<openPages>().window = id;
    }
    a.lastPing = now;
    a.closedAt.reset();
    auto& pages = a.slot<openPages>().byID;
    std::erase_if(pages, [&](const auto& e) { return now - e.second.seen > pageMemory; });
}

void pageGoneLocked(app& a, const std::string& id, clock::time_point now) {
    a.closedAt = now;
    if (!id.empty()) a.slot<openPages>().byID[id] = {now, true};
}

void windowGoneLocked(app& a, clock::time_point now) {
    const std::string& id = a.slot<openPages>().window;
    // A window whose page never named itself leaves the others to the page lifetime.
    if (!id.empty()) pageGoneLocked(a, id, now);
}

bool pagesAliveLocked(app& a, clock::time_point now, clock::duration within) {
    for (const auto& [id, p] : a.slot<openPages>().byID)
        if (!p.gone && now - p.seen <= within) return true;
    return false;
}

void setRetryLocked(app& a, int64_t id, json retry) { a.slot<retries>().byJob[id] = std::move(retry); }

json retryLocked(app& a, const job& j) {
    if (!j.Done || (j.Error.empty() && !j.Canceled)) return nullptr;
    auto& m = a.slot<retries>().byJob;
    auto it = m.find(j.ID);
    return it == m.end() ? json(nullptr) : it->second;
}

void pruneRetriesLocked(app& a) {
    std::set<int64_t> listed;
    for (auto& j : a.jobs) listed.insert(j->ID);
    std::erase_if(a.slot<retries>().byJob, [&](const auto& e) { return !listed.count(e.first); });
}

}  // namespace velmora
