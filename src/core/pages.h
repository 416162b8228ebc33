#pragma once
// Open pages and what starts failed work again, kept in records of their own (app slots).
// Everything here is called with app::mu held.
//
// Each page makes an id for itself and sends it with its pings, state polls and goodbye. A
// goodbye ends the program only when no other page is alive, so closing one of two pages (the
// window and a browser tab) leaves the program to the other.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/app.h"

namespace velmora {

// A page counts as open while it was seen this recently: a hidden tab's timers may run only
// once a minute, so its 1.5 s poll and 20 s ping can both be late by that much.
inline constexpr std::chrono::seconds pageLifetime{90};

// A sign of life from page id ("" for a caller that names no page): a ping or a state poll.
void notePageLocked(app& a, const std::string& id, clock::time_point now);
// Page id said goodbye.
void pageGoneLocked(app& a, const std::string& id, clock::time_point now);
// The app window's page names itself "window-…". When the window process ends, that page is
// gone whether or not its goodbye got out.
inline constexpr std::string_view windowPagePrefix = "window-";
void windowGoneLocked(app& a, clock::time_point now);
// Whether a page that has not said goodbye was seen since now - within.
bool pagesAliveLocked(app& a, clock::time_point now, clock::duration within);
// A goodbye came and no other page is alive: the program is about to quit.
inline bool leavingLocked(app& a, clock::time_point now) {
    return a.closedAt && !pagesAliveLocked(a, now, pageLifetime);
}

// What starts job id's work again: {"route": route under /api/, "body": its body}.
void setRetryLocked(app& a, int64_t id, json retry);
// The job's retry once it failed or was cancelled, else null.
json retryLocked(app& a, const job& j);
// Forgets the retries of jobs no longer listed.
void pruneRetriesLocked(app& a);

}  // namespace velmora
