/*
 * Registers the routes that answer with the page, its logos, fonts, scripts and stylesheet, all
 * read through web::find. The page text is loaded and given its token once, at registration; theme
 * and language are filled in on each request, because they come from the preferences. The page's
 * route uses guard::query, while the files use guard::none and so must hold nothing private. Files
 * under the two folders share one handler factory, which differs only in whether caching is
 * allowed.
 */
#include "web/routes.h"

#include <memory>
#include <optional>

#include "core/app.h"
#include "web/assets.h"

namespace velmora {

namespace {

// Apple's artwork CDN, the only outside origin the page may show pictures from.
const char* const artworkCDN = "mzstatic.com";

// The search resumes after the inserted text, so a replacement that contains from is not expanded
// again. from must not be empty, or the loop would not end.
std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
    return s;
}

// Goes by the ending alone, in lower case; an ending not listed here is served as plain bytes.
const char* contentTypeFor(const std::string& name) {
    auto ends = [&](const char* ext) {
        std::string e = ext;
        return name.size() >= e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".woff2")) return "font/woff2";
    if (ends(".png")) return "image/png";
    if (ends(".txt")) return "text/plain; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    return "application/octet-stream";
}

// Serves the files straight inside folder ("fonts/", "static/"), named by the request path; anything
// else is 404. `uncached` for scripts and styles, so a new program never meets an old script.
handler folderFiles(std::string folder, bool uncached) {
    return [folder, uncached](app&, const request& req, response& res) {
        std::string name = req.path.substr(1);
        // For "fonts/", the path "/fonts/" has no file name and "/fonts/a/b.woff2" has a second
        // slash, so both give 404. That the name begins with folder is not tested here; it rests
        // on the route's prefix.
        bool inside = name.size() > folder.size() && name.find('/', folder.size()) == std::string::npos;
        auto data = inside ? web::find(name) : std::nullopt;
        if (!data) {
            writeText(res, 404, "404 page not found");
            return;
        }
        res.setHeader("Content-Type", contentTypeFor(name));
        if (uncached) {
            res.setHeader("Cache-Control", "no-store");
            res.setHeader("X-Content-Type-Options", "nosniff");
        }
        res.body = std::string(*data);
    };
}

}  // namespace

void registerPageRoutes(router& r, const std::string& token) {
    // A missing page.html gives an empty page, not an error.
    std::string page(web::find("page.html").value_or(""));
    // 9 is the length of "{{TOKEN}}" and must change with it. Only the first occurrence is
    // replaced.
    if (auto at = page.find("{{TOKEN}}"); at != std::string::npos) page.replace(at, 9, token);
    // Shared, so copies of the handler do not each carry the whole page.
    auto pageText = std::make_shared<const std::string>(std::move(page));

    r.add("/", guard::query, [pageText](app& a, const request& req, response& res) {
        // Any other path that reaches this route is refused and never gets the page, which carries
        // the token.
        if (req.path != "/") {
            writeText(res, 403, "forbidden");
            return;
        }
        res.setHeader("Content-Type", "text/html; charset=utf-8");
        res.setHeader("Cache-Control", "no-store");
        // No inline script runs: a name shown on the page cannot reach the token.
        res.setHeader("Content-Security-Policy",
                      std::string("default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
                                  "img-src 'self' data: https://*.") +
                          artworkCDN);
        // The preferences are read under the lock, so theme and language come from the same
        // moment.
        std::lock_guard l(a.mu);
        res.body = replaceAll(replaceAll(*pageText, "{{THEME}}", a.prefs.Theme), "{{LANG}}", a.prefs.Lang);
    });

    for (const char* logo : {"logo-light.png", "logo-dark.png", "logo-small.png"}) {
        std::string name = logo;
        r.add("/" + name, guard::none, [name](app&, const request&, response& res) {
            auto data = web::find("logos/" + name);
            if (!data) {
                writeText(res, 404, "404 page not found");
                return;
            }
            res.setHeader("Content-Type", "image/png");
            res.setHeader("X-Content-Type-Options", "nosniff");
            res.body = std::string(*data);
        });
    }

    r.add("/fonts/", guard::none, folderFiles("fonts/", false));
    // The page's scripts and stylesheet.
    r.add("/static/", guard::none, folderFiles("static/", true));
}

}  // namespace velmora
