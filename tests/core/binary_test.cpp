// The real binary in a scratch home, over HTTP.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fsutil.h"
#include "core/startup.h"
#include "support/paths.h"
#include "support/velmora_process.h"

using namespace velmora::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {
std::string portOf(const std::string& base) { return base.substr(base.rfind(':') + 1); }
}  // namespace

TEST(Binary, GuardsAndRefusals) {
    scratchDir dir;
    velmoraProcess v(dir.path());
    std::string port = portOf(v.base());
    // An empty body means that the body and the plain-text headers are not checked for that row.
    struct tc {
        std::string name, method, target;
        std::vector<std::string> headers;
        int status;
        std::string body;
    };
    std::string tok = v.token();
    std::vector<tc> cases = {
        {"page with token", "GET", "/?t=" + tok, {}, 200, ""},
        {"page without token", "GET", "/", {}, 403, "forbidden\n"},
        {"other path with token", "GET", "/nothing?t=" + tok, {}, 403, "forbidden\n"},
        {"state without header", "POST", "/api/state", {}, 403, "forbidden\n"},
        {"state with upper-case token", "POST", "/api/state", {"X-Token: " + std::string(tok.size(), 'A')}, 403, "forbidden\n"},
        {"state with token", "POST", "/api/state", {"X-Token: " + tok}, 200, ""},
        {"localhost any port", "POST", "/api/state", {"X-Token: " + tok, "Host: localhost:1"}, 200, ""},
        {"ipv6 loopback host", "POST", "/api/state", {"X-Token: " + tok, "Host: [::1]:" + port}, 403, "forbidden\n"},
        {"upper-case localhost", "POST", "/api/state", {"X-Token: " + tok, "Host: LOCALHOST:" + port}, 403, "forbidden\n"},
        {"host without port", "POST", "/api/state", {"X-Token: " + tok, "Host: 127.0.0.1"}, 403, "forbidden\n"},
        {"other host", "POST", "/api/state", {"X-Token: " + tok, "Host: example.com:" + port}, 403, "forbidden\n"},
        {"goodbye by GET", "GET", "/bye?t=" + tok, {}, 403, "forbidden\n"},
        {"unclean path", "GET", "//api/../api/state", {}, 301, ""},
        {"folder without slash", "GET", "/fonts", {}, 301, ""},
        {"unknown script", "GET", "/static/none.js", {}, 404, "404 page not found\n"},
        {"script below a folder", "GET", "/static/x/main.js", {}, 404, "404 page not found\n"},
        {"bad settings body", "POST", "/api/settings", {"X-Token: " + tok}, 400, "bad request\n"},
    };
    for (auto& c : cases) {
        // The target goes out as written, so "//api/../api/state" must reach the server with its
        // double slash and dots for the redirect row to mean anything.
        auto r = v.raw(c.method, c.target, c.headers);
        EXPECT_EQ(r.status, c.status) << c.name;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.name;
            EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8") << c.name;
            EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << c.name;
        }
        // Refusals in rows with "host" in their name are exempt from the framing header check.
        // "localhost any port" also has the word but answers 200, so it is still checked.
        if (c.status != 403 || c.name.find("host") == std::string::npos) {
            EXPECT_EQ(r.headers["x-frame-options"], "DENY") << c.name;
        }
    }
    // Pictures are never taken for anything else.
    for (const char* logo : {"/logo-light.png", "/logo-dark.png", "/logo-small.png"}) {
        auto r = v.raw("GET", logo);
        EXPECT_EQ(r.status, 200) << logo;
        EXPECT_EQ(r.headers["content-type"], "image/png") << logo;
        EXPECT_EQ(r.headers["x-content-type-options"], "nosniff") << logo;
    }
    // The redirect cleans the path and keeps the query: "//api/../api/state?x=1" becomes
    // "/api/state?x=1".
    auto redirect = v.raw("GET", "//api/../api/state?x=1");
    EXPECT_EQ(redirect.headers["location"], "/api/state?x=1");
    EXPECT_EQ(v.raw("GET", "/fonts").headers["location"], "/fonts/");
}

TEST(Binary, PageMarkersAndPreferences) {
    scratchDir dir;
    velmoraProcess v(dir.path());
    auto page = v.raw("GET", "/?t=" + v.token());
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(v.token()), std::string::npos);
    // The markers must be gone as well as the token present: a page with one marker left over
    // would still pass the search for the token.
    EXPECT_EQ(page.body.find("{{TOKEN}}"), std::string::npos);
    EXPECT_EQ(page.body.find("{{THEME}}"), std::string::npos);
    EXPECT_EQ(page.body.find("{{LANG}}"), std::string::npos);
    // No inline script may run; styles set by script and Apple's artwork stay allowed.
    EXPECT_EQ(page.headers["content-security-policy"],
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; img-src 'self' data: "
              "https://*.mzstatic.com");
    // The page holds the token and the current preferences, so a copy kept by the browser could
    // show outdated values.
    EXPECT_EQ(page.headers["cache-control"], "no-store");
    for (auto [file, type] : {std::pair{"/static/main.js", "text/javascript; charset=utf-8"},
                              std::pair{"/static/page.css", "text/css; charset=utf-8"},
                              std::pair{"/fonts/geist-latin.woff2", "font/woff2"}}) {
        auto r = v.raw("GET", file);
        EXPECT_EQ(r.status, 200) << file;
        EXPECT_EQ(r.headers["content-type"], type) << file;
        EXPECT_FALSE(r.body.empty()) << file;
    }

    // Only the theme: language cleared. Wrong case or unknown language: refused, nothing changes.
    EXPECT_EQ(v.api("/api/settings", R"({"theme":"dark"})").body, "{\"ok\":true}\n");
    // Each of these has one fault: a theme in the wrong case, an unknown language, and no theme at
    // all. The valid half of a refused request must not be saved either.
    EXPECT_EQ(v.api("/api/settings", R"({"theme":"Dark","lang":"en"})").status, 400);
    EXPECT_EQ(v.api("/api/settings", R"({"theme":"light","lang":"de"})").status, 400);
    EXPECT_EQ(v.api("/api/settings", R"({"lang":"en"})").status, 400);
    std::string file = v.dataDir() + "/settings.json";
    auto saved = velmora::readFile(file);
    ASSERT_TRUE(saved.ok());
    // These are still the values of the first request: dark from its theme, and an empty language
    // because it sent none. A refused request that was partly saved would show up here.
    EXPECT_EQ(saved.value, R"({"theme":"dark","lang":""})");
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_EQ(v.api("/api/settings", R"({"theme":"light","lang":"en"})").status, 200);
    // The page is fetched again from the same process, so the preferences must be filled in for
    // each request and not once at the start.
    page = v.raw("GET", "/?t=" + v.token());
    EXPECT_NE(page.body.find("data-theme=\"light\""), std::string::npos);
    EXPECT_NE(page.body.find("lang=\"en\""), std::string::npos);
}

TEST(Binary, SavedPreferencesWithBadLanguageFallBack) {
    scratchDir dir;
    fs::create_directories(dir.path() / "data");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the program starts and reads it.
    std::ofstream(dir.path() / "data/settings.json") << R"({"theme":"light","lang":"de"})";
    velmoraProcess v(dir.path());
    auto page = v.raw("GET", "/?t=" + v.token());
    // "light" is a valid theme, yet the page shows "system": one bad field discards the saved
    // preferences as a whole.
    EXPECT_NE(page.body.find("data-theme=\"system\""), std::string::npos);
}

TEST(Binary, StateDocumentAndJobRoutes) {
    scratchDir dir;
    velmoraProcess v(dir.path());
    auto r = v.api("/api/state");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json; charset=utf-8");
    auto doc = nlohmann::json::parse(r.body);
    std::vector<std::string> keys;
    for (auto& [k, _] : doc.items()) keys.push_back(k);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(doc["version"], "1.6.25");
    EXPECT_EQ(doc["account"]["loggedIn"], false);
    // Absent values come in two forms, and the page has to handle both: the account info and the
    // files are present as null, while "update" and "disk" are left out.
    EXPECT_TRUE(doc["account"]["info"].is_null());
    EXPECT_TRUE(doc["files"].is_null());
    EXPECT_FALSE(doc.contains("update"));
    EXPECT_FALSE(doc.contains("disk"));  // no library folder yet
    EXPECT_EQ(doc["dir"], v.outDir());

    // There is no job 7, and cancelling it still succeeds with an empty error. The same number
    // sent as a string is a malformed request and gets 400.
    EXPECT_EQ(v.api("/api/jobs/cancel", R"({"id":7})").body, "{\"ok\":true,\"error\":\"\"}\n");
    EXPECT_EQ(v.api("/api/jobs/cancel", R"({"id":"7"})").status, 400);
    EXPECT_EQ(v.api("/api/jobs/clear").body, "{\"ok\":true}\n");
}

TEST(Binary, AnUnchangedStateIsNotSentAgain) {
    scratchDir dir;
    velmoraProcess v(dir.path());
    // An empty tag sends no If-None-Match header at all, as a page does on its first poll.
    auto poll = [&](const std::string& tag) {
        std::vector<std::string> h{"X-Token: " + v.token()};
        if (!tag.empty()) h.push_back("If-None-Match: " + tag);
        return v.raw("POST", "/api/state", h);
    };
    // The start-up's own checks may still change the state: wait for two polls alike.
    std::string tag;
    httpReply r;
    // Each round sends the tag of the round before, so a 304 means that nothing changed between
    // two polls. Fifty rounds with 100 ms pauses allow about 5 s for the start-up to calm down.
    for (int i = 0; i < 50; i++) {
        r = poll(tag);
        if (r.status == 304) break;
        ASSERT_EQ(r.status, 200);
        tag = r.headers["etag"];
        // 18 is 16 characters and the two quotes around them. The made-up tag further down has the
        // same form, so it is turned down for its value and not its shape.
        ASSERT_EQ(tag.size(), 18u) << tag;
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(r.status, 304) << "the state never settled";
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers["etag"], tag);
    // Another tag, or none, gets the whole document.
    EXPECT_EQ(poll("\"0000000000000000\"").status, 200);
    EXPECT_EQ(poll("").status, 200);
    // A change in the state is sent at once to a page with the old copy.
    fs::create_directories(v.dataDir() + "/library");
    // The tag sent is the one that just got a 304. The new library folder makes "disk" appear in
    // the document, so the tag must change too.
    r = poll(tag);
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.headers["etag"], tag);
    EXPECT_TRUE(nlohmann::json::parse(r.body).contains("disk"));
}

TEST(Binary, GoodbyeEndsTheProgramAndRemovesInstanceFile) {
    scratchDir dir;
    velmoraProcess v(dir.path());
    EXPECT_EQ(v.api("/api/ping").status, 200);  // serving: the instance file is written by now
    EXPECT_TRUE(fs::exists(v.dataDir() + "/instance.url"));
    EXPECT_EQ(v.api("/api/ping").status, 200);
    // No page is named here, and the goodbye still ends the program.
    EXPECT_EQ(v.raw("POST", "/bye?t=" + v.token()).status, 204);
    EXPECT_EQ(v.waitExit(10s), 0);
    // The file must go on a normal exit, or it would keep pointing to a program that no longer
    // runs.
    EXPECT_FALSE(fs::exists(v.dataDir() + "/instance.url"));
}

// Two pages (the window and a browser tab): closing one leaves the program to the other, whose
// state polls are its signs of life; closing the last one ends it.
TEST(Binary, GoodbyeOfOnePageWhileAnotherPolls) {
    scratchDir dir;
    velmoraProcess v(dir.path());
    // The X-Page header ties a poll to one page; that is how the program knows which pages are
    // still open.
    auto poll = [&](const std::string& page) {
        return v.raw("POST", "/api/state", {"X-Token: " + v.token(), "X-Page: " + page}).status;
    };
    EXPECT_EQ(v.raw("POST", "/api/ping", {"X-Token: " + v.token(), "X-Page: window-1"}).status, 200);
    EXPECT_EQ(poll("tab-2"), 200);
    EXPECT_EQ(v.raw("POST", "/bye?t=" + v.token() + "&page=tab-2").status, 204);
    // The window only polls its state from now on (its ping comes every 20 s).
    for (int i = 0; i < 5; i++) {
        // Five pauses of 1.5 s make 7.5 s, longer than the 3 s the program waits after the last
        // page's goodbye. Had the tab's goodbye counted for both pages, the program would be gone
        // by now.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(poll("window-1"), 200);
    }
    // A result of -1 means that the process has not exited within the wait.
    EXPECT_EQ(v.waitExit(10ms), -1) << "one page's goodbye ended the program while another was open";
    EXPECT_EQ(v.raw("POST", "/bye?t=" + v.token() + "&page=window-1").status, 204);
    EXPECT_EQ(v.waitExit(10s), 0);
}

TEST(Binary, SecondCopyHandsOverToTheFirst) {
    scratchDir dir;
    velmoraProcess first(dir.path());
    // Made while the first copy runs, to stand for its work in progress. The second copy must
    // leave it alone, since it shares the data folder.
    fs::create_directories(first.dataDir() + "/library/incoming");
    velmoraProcess second(dir.path(), {}, false);
    // Handing over is a normal ending, so the status is 0, unlike the 1 for a port in use.
    EXPECT_EQ(second.waitExit(8s), 0);
    // The second copy prints the first one's address, which it can only know from the running
    // copy's data.
    EXPECT_NE(second.output().find("Velmora: " + first.url()), std::string::npos) << second.output();
    EXPECT_TRUE(fs::exists(first.dataDir() + "/library/incoming"));
    // Another data folder is another, independent copy.
    scratchDir other;
    velmoraProcess third(other.path());
    EXPECT_NE(third.url(), first.url());
}

TEST(Binary, PortInUseExitsWithStatusOne) {
    scratchDir dir;
    velmoraProcess first(dir.path());
    scratchDir other;
    // A different data folder keeps the second copy from finding the first and handing over to it.
    // It has to try the occupied port itself and fail there.
    velmoraProcess second(other.path(), {"VELMORA_PORT=" + portOf(first.base())}, false);
    EXPECT_EQ(second.waitExit(8s), 1);
    auto log = velmora::readFile(second.dataDir() + "/velmora.log");
    ASSERT_TRUE(log.ok());
    // The log is where the cause is looked for, and it must be written even though the program
    // never got to serve a page.
    EXPECT_NE(log.value.find("listen tcp"), std::string::npos);
}

TEST(Instance, AddressIsDerivedFromTheLowerCasedFolder) {
    // Spellings that differ only in case must give one port, or two copies could run on the same
    // folder where the file system ignores case. The port is 20000 plus the hash modulo 20000,
    // hence the range checked below. For "a", 3826002220 % 20000 is 2220, so the port is 22220;
    // the hash exceeds a signed 32-bit integer, so the arithmetic must stay unsigned.
    EXPECT_EQ(velmora::instancePort("/Users/A/Velmora"), velmora::instancePort("/users/a/velmora"));
    for (auto p : {"/a", "/b/c", "/tmp/x/Velmora"}) {
        int port = velmora::instancePort(p);
        EXPECT_GE(port, 20000);
        EXPECT_LE(port, 39999);
    }
    // FNV-1a of "a": 0xe40c292c = 3826002220 → 20000 + 3826002220 % 20000.
    EXPECT_EQ(velmora::instancePort("a"), 20000 + static_cast<int>(3826002220u % 20000));
}
