// Core routes: goodbye, ping, preferences, jobs and the state document.
#include <cctype>
#include <cstdint>
#include <string_view>

#include "base/fsutil.h"
#include "base/log.h"
#include "core/app.h"
#include "core/pages.h"
#include "core/router.h"

namespace velmora {

bool prefs::valid() const {
    return (Theme == "system" || Theme == "light" || Theme == "dark") && (Lang == "" || Lang == "ru" || Lang == "en");
}

void app::loadPrefs() {
    velmora::prefs p;
    auto data = readFile(dataDir + "/settings.json", 1 << 20);
    if (data.ok()) {
        velmora::prefs f;
        f.Theme.clear();
        if (!decodeJSON(data.value, {{"theme", &f.Theme}, {"lang", &f.Lang}}) && f.valid()) p = f;
    }
    std::lock_guard l(mu);
    prefs = p;
}

void app::savePrefs() {
    json o = json::object();
    o["theme"] = prefs.Theme;
    o["lang"] = prefs.Lang;
    std::string text = o.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    (void)writeFileAtomic(dataDir + "/settings.json", text, 0600);
}

namespace {

// The id a page makes for itself and sends with its pings, polls and goodbye: up to 64 letters,
// digits and dashes; anything else names no page.
// The poll's validator: a hash of the document itself, so whatever changes in it changes the
// tag, and a page whose copy is current gets 304 with no body to read or parse.
std::string stateTag(std::string_view text) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : text) {
        h ^= c;
        h *= 1099511628211ull;
    }
    static const char digits[] = "0123456789abcdef";
    std::string tag = "\"";
    for (int shift = 60; shift >= 0; shift -= 4) tag += digits[(h >> shift) & 0xf];
    return tag + "\"";
}

std::string pageID(std::string id) {
    if (id.size() > 64) return "";
    for (char c : id)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return "";
    return id;
}

}  // namespace

void addCoreRoutes(router& r, const std::string& token) {
    r.token = token;

    r.add("/bye", guard::query, [](app& a, const request& req, response& res) {
        if (req.method != "POST") {
            writeError(res, refusal::forbidden);
            return;
        }
        {
            std::lock_guard l(a.mu);
            pageGoneLocked(a, pageID(req.queryParam("page")), clock::now());
        }
        res.status = 204;
    });

    r.add("/api/ping", guard::header, [](app& a, const request& req, response& res) {
        {
            std::lock_guard l(a.mu);
            notePageLocked(a, pageID(req.header("X-Page")), clock::now());
        }
        if (!a.pageSeen.exchange(true)) logf("page: first ping");
        writeJSON(res, json{{"ok", true}});
    });

    r.add("/api/settings", guard::header, [](app& a, const request& req, response& res) {
        velmora::prefs p;
        p.Theme.clear();
        if (decode(req, {{"theme", &p.Theme}, {"lang", &p.Lang}}) || !p.valid()) {
            writeError(res, refusal::badRequest);
            return;
        }
        {
            std::lock_guard l(a.mu);
            a.prefs = p;
            a.savePrefs();
        }
        writeJSON(res, json{{"ok", true}});
    });

    r.add("/api/jobs/cancel", guard::header, [](app& a, const request& req, response& res) {
        int64_t id = 0;
        if (decode(req, {{"id", &id}})) {
            writeError(res, refusal::badRequest);
            return;
        }
        error err = a.cancelByID(id);
        json o = json::object();
        o["ok"] = !err;
        o["error"] = err.message();  // cancelByID's only error is already the user's message
        writeJSON(res, o);
    });

    r.add("/api/jobs/clear", guard::header, [](app& a, const request&, response& res) {
        a.clearJobs();
        writeJSON(res, json{{"ok", true}});
    });

    r.add("/api/state", guard::header, [](app& a, const request& req, response& res) {
        // A page's polls are signs of life too: a hidden tab may ping late.
        if (std::string id = pageID(req.header("X-Page")); !id.empty()) {
            std::lock_guard l(a.mu);
            notePageLocked(a, id, clock::now());
        }
        std::string text = encodeState(a);
        std::string tag = stateTag(text);
        if (req.header("If-None-Match") == tag) {
            res.status = 304;
            res.setHeader("Cache-Control", "no-store");
        } else {
            writeEncodedJSON(res, std::move(text));
        }
        res.setHeader("ETag", tag);
    });
}

}  // namespace velmora
