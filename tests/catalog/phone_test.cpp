// "/api/phone-apps" and "/phone-icon" against the simulated iPhone and a
// local lookup service: the list, the marks, icons from both sources, stale
// requests and a replaced phone.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "account/fields.h"
#include "catalog/fields.h"
#include "catalog/icons.h"
#include "catalog/phone.h"
#include "device/fields.h"
#include "device/watcher.h"
#include "harness.h"
#include "support/env.h"
#include "support/product_service.h"
#include "support/simdevice.h"

using namespace velmora;
using namespace std::chrono_literals;
using velmora::testing::catalogHarness;
using velmora::testing::envVar;
using velmora::testing::simDevice;

namespace {

// An app record passed without this call carries no iTunesMetadata key at all, as
// com.example.Sideloaded does below, so it has no item number and no buyer.
json withMeta(json app, json metadata) {
    app["iTunesMetadata"] = json{{"$plist", metadata}};
    return app;
}

// With an empty appleID the download info is left out altogether instead of holding an empty
// string. The app then has an item number but no known buyer, a case the list has to keep apart
// from "bought by someone else".
json buyer(int64_t id, const std::string& appleID) {
    json m{{"itemId", id}, {"itemName", "Store " + std::to_string(id)}};
    if (!appleID.empty())
        m["com.apple.iTunesStore.downloadInfo"] = json{{"accountInfo", json{{"AppleID", appleID}}}};
    return m;
}

// Apple's lookup: artwork for 1002 only.
struct lookupStub {
    httplib::Server srv;
    std::thread th;
    int port = 0;
    lookupStub() {
        // The handler ignores the query, so a lookup for whatever items gets this one result. Only
        // the trackId ties the artwork to an app.
        srv.Get("/lookup", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(R"({"results":[{"trackId":1002,"artworkUrl100":"https://is1.mzstatic.com/a.jpg"}]})",
                            "application/json");
        });
        // Binding comes before the thread starts, so the port is final once the constructor
        // returns and phoneHarness can build the lookup address from it.
        port = srv.bind_to_any_port("127.0.0.1");
        // The constructor then waits until the server runs. A stop() that came before the loop had
        // started could go unnoticed, and the destructor's join would never return.
        th = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ~lookupStub() {
        // listen_after_bind returns only after the stop, so joining first would block forever.
        srv.stop();
        th.join();
    }
};

// Waits at most 3000 × 10 ms, about 30 s, for the background refreshes. It gives up without an
// error, so after a stuck refresh the test's own checks fail instead of the run hanging.
void settle() {
    for (int i = 0; i < 3000 && runningRefreshes() > 0; i++) std::this_thread::sleep_for(10ms);
}

struct phoneHarness : catalogHarness {
    // The order of the members matters: lookupURL reads look.port in its initializer, so look must
    // be declared first. On the way out the variable is restored before the stub stops.
    lookupStub look;
    envVar lookupURL{"VELMORA_LOOKUP_URL", "http://127.0.0.1:" + std::to_string(look.port)};
    std::unique_ptr<simDevice> sim;

    phoneHarness() {
        simDevice::options o;
        // Six apps cover the cases: a buyer whose address differs from the profile only in letter
        // case, another buyer, an unknown buyer, no store metadata, an offloaded app, and a
        // placeholder that is not offloaded. Two bundle identifiers, Alpha and alpha, also differ
        // only in case.
        o.config = {{"apps", json::array({
                                 withMeta({{"CFBundleIdentifier", "ru.example.Bank"}, {"CFBundleDisplayName", "b"},
                                           {"CFBundleShortVersionString", "7.1"}},
                                          buyer(1001, "Buyer@Example.com")),
                                 withMeta({{"CFBundleIdentifier", "ru.example.Alpha"}, {"CFBundleName", "A"}},
                                          buyer(1002, "other@example.com")),
                                 withMeta({{"CFBundleIdentifier", "ru.example.alpha"}, {"CFBundleName", "a"}},
                                          buyer(1003, "")),
                                 {{"CFBundleIdentifier", "com.example.Sideloaded"}, {"CFBundleName", "Side"}},
                                 withMeta({{"CFBundleIdentifier", "com.example.Offloaded"}, {"CFBundleName", "Zeta"},
                                           {"IsDemotedApp", true}, {"IsPlaceholder", true}},
                                          buyer(1004, "buyer@example.com")),
                                 withMeta({{"CFBundleIdentifier", "com.example.Coming"}, {"IsPlaceholder", true}},
                                          buyer(1005, "")),
                             })}};
        sim = std::make_unique<simDevice>(o);
        registerDeviceWatcher(a);
        addPhoneRoutes(r, token);
        std::lock_guard l(a.mu);
        auto& acc = accountOf(a);
        // Both profiles are signed in but only p1 is active, so a request for p2 names a real
        // profile and is still out of date.
        acc.profiles = {profile{"p1", "", "", "buyer@example.com"}, profile{"p2", "", "", "two@example.com"}};
        acc.activeID = "p1";
    }
    // Runs before the members are destroyed, so refreshes still under way can use the simulated
    // phone and the lookup stub to their end.
    ~phoneHarness() { settle(); }
    // Polling can leave refreshes running in the background, so the wait belongs to it: the tests
    // read the session and the list only after they have ended.
    void poll() {
        pollDevice(a);
        settle();
    }
    uint64_t session() {
        std::lock_guard l(a.mu);
        return deviceOf(a).deviceSession;
    }
    // A refused or failed listing also answers 200 and reports itself through "ok" in the body, so
    // the status check holds for those calls too.
    json list(uint64_t session, const std::string& profile) {
        auto res = api("/api/phone-apps", json{{"deviceSession", session}, {"profile", profile}}.dump());
        EXPECT_EQ(res.status, 200) << res.body;
        return json::parse(res.body);
    }
    response icon(const std::string& query) { return get("/phone-icon?" + query); }
};

}  // namespace

TEST(PhoneRoute, ListMarksAndIcons) {
    phoneHarness h;
    h.poll();
    ASSERT_EQ(h.session(), 1u);
    json got = h.list(1, "p1");
    ASSERT_EQ(got["ok"], true) << got.dump();
    // Two of the six apps are missing from the list, Sideloaded and Coming, yet only one is
    // counted as skipped.
    EXPECT_EQ(got["skipped"], 1);
    auto apps = got["apps"];
    ASSERT_EQ(apps.size(), 4u);
    // The names "A" and "a" are compared as a set because their order between themselves is not
    // fixed. That "b" follows them and "Zeta" comes last shows that sorting ignores case: plain
    // byte order would give A, Zeta, a, b.
    std::set<std::string> firstTwo{apps[0]["name"], apps[1]["name"]};
    EXPECT_EQ(firstTwo, (std::set<std::string>{"A", "a"}));
    EXPECT_EQ(apps[2]["name"], "b");
    EXPECT_EQ(apps[3]["name"], "Zeta");
    EXPECT_EQ(apps[3]["offloaded"], true);
    for (auto& p : apps) {
        std::string bundle = p["bundle"];
        if (bundle == "ru.example.Bank") {
            EXPECT_EQ(p["mine"], true);
        }
        if (bundle == "ru.example.Alpha") {
            EXPECT_EQ(p["mine"], false);
            EXPECT_EQ(p["icon"], "https://is1.mzstatic.com/a.jpg");
        } else {
            // Apps without store artwork get a local address that carries the token. For
            // ru.example.alpha this also proves that it did not pick up the artwork of
            // ru.example.Alpha.
            EXPECT_EQ(p["icon"], "/phone-icon?t=" + h.token + "&bundle=" + bundle);
        }
        if (bundle == "ru.example.alpha") {
            // An unknown buyer leaves the key out; false is kept for apps known to belong to
            // another account.
            EXPECT_FALSE(p.contains("mine"));
        }
    }
    // Only apps without artwork were asked of the phone.
    EXPECT_EQ(h.sim->events("springboard", "getIconPNGData").size(), 3u);

    auto png = h.icon("t=" + h.token + "&bundle=ru.example.Bank");
    EXPECT_EQ(png.status, 200);
    // A PNG file starts with the byte 0x89, and the letters follow it, hence the offset of 1.
    EXPECT_EQ(png.body.substr(1, 3), "PNG");
    EXPECT_EQ(png.header("Content-Type"), "image/png");
    EXPECT_EQ(png.header("Cache-Control"), "private, max-age=3600");
    EXPECT_EQ(png.header("X-Content-Type-Options"), "nosniff");
    // In turn: no token, a wrong token, an app whose icon is store artwork and so is not held
    // here, and an unknown bundle. The answers are identical, so a caller cannot tell a bad token
    // from a missing icon.
    for (const std::string& q : std::vector<std::string>{"bundle=ru.example.Bank", "t=wrong&bundle=ru.example.Bank", "t=" + h.token + "&bundle=ru.example.Alpha",
                          "t=" + h.token + "&bundle=none"}) {
        auto r = h.icon(q);
        EXPECT_EQ(r.status, 404) << q;
        EXPECT_EQ(r.body, "404 page not found\n") << q;
    }

    // The list feeds the ownership checks: the buyer's own apps are left out.
    {
        std::lock_guard l(h.a.mu);
        std::vector<int64_t> extra;
        for (auto& c : catalogOf(h.a).phoneExtra) extra.push_back(c.ID);
        // 1001 and 1004 belong to p1's address and are left out. 1002 has another buyer and 1003
        // an unknown one, so an unknown buyer counts as not the user's own.
        EXPECT_EQ(extra, (std::vector<int64_t>{1002, 1003}));
    }
}

TEST(PhoneRoute, StaleRequestsAndAReplacedPhone) {
    phoneHarness h;
    h.poll();
    ASSERT_EQ(h.list(1, "p1")["ok"], true);
    size_t browses = h.sim->events("instproxy", "Browse").size();
    // The current session is 1, so 0 and 2 miss it on either side. The last two pairs have the
    // right session but an inactive profile and no profile.
    for (auto [session, profile] : std::vector<std::pair<uint64_t, std::string>>{{0, "p1"}, {2, "p1"}, {1, "p2"}, {1, ""}}) {
        json r = h.list(session, profile);
        EXPECT_EQ(r, json({{"ok", false}, {"error", "Не удалось связаться с iPhone."}})) << session << profile;
    }
    EXPECT_EQ(h.sim->events("instproxy", "Browse").size(), browses);  // the phone was not touched
    EXPECT_EQ(h.api("/api/phone-apps", "{\"deviceSession\": \"1\"}").status, 400);

    // Another phone in its place: the old phone's icons are gone.
    ASSERT_EQ(h.icon("t=" + h.token + "&bundle=ru.example.Bank").status, 200);
    // Only the udid changes, and that is enough for the next poll to count a new phone and move
    // the session from 1 to 2.
    h.sim->set({{"udid", "00008101-00FFFFFFFFFF001E"}});
    h.poll();
    ASSERT_EQ(h.session(), 2u);
    EXPECT_EQ(h.icon("t=" + h.token + "&bundle=ru.example.Bank").status, 404);
    // This request was good before the swap; now its session number is out of date.
    EXPECT_EQ(h.list(1, "p1")["ok"], false);
    EXPECT_EQ(h.list(2, "p1")["ok"], true);
}

TEST(PhoneRoute, WithoutSpringboardTheListStillComes) {
    phoneHarness h;
    // Set before the first poll, so no icon can have been stored while the service still worked.
    h.sim->set({{"service_errors", {{"com.apple.springboardservices", "InvalidService"}}}});
    h.poll();
    json got = h.list(1, "p1");
    ASSERT_EQ(got["ok"], true) << got.dump();
    for (auto& p : got["apps"]) {
        if (p["bundle"] == "ru.example.Alpha") {
            // Store artwork comes from the lookup, so it survives the loss of the phone's icon
            // service.
            EXPECT_EQ(p["icon"], "https://is1.mzstatic.com/a.jpg");
        } else {
            EXPECT_FALSE(p.contains("icon")) << p.dump();
        }
    }
    // A listing failure is the user's message.
    h.sim->set({{"browse_error", {{"Error", "APIInternalError"}, {"ErrorDescription", "boom"}}}});
    // The session and profile are still current, so the failure can only come from the browse
    // error and not from the check for stale requests.
    json failed = h.list(1, "p1");
    EXPECT_EQ(failed["ok"], false);
    EXPECT_FALSE(failed["error"].get<std::string>().empty());
}

TEST(PhoneRoute, OnlyIconsThatArePicturesAreServed) {
    phoneHarness h;
    using velmora::testing::base64Std;
    auto data = [](const std::string& bytes) { return json{{"$data", base64Std(bytes)}}; };
    // One entry is markup, one a valid but tiny picture of 8×8, and one a picture of 120×120.
    // Being a real PNG is therefore not enough: the small one must be refused as well.
    h.sim->set({{"icons",
                 {{"ru.example.Bank", data("<html><script>alert(document.cookie)</script></html>")},
                  {"ru.example.alpha", data(velmora::testing::makePNG(8, 8))},
                  {"com.example.Offloaded", data(velmora::testing::makePNG(120, 120))}}}});
    h.poll();
    json got = h.list(1, "p1");
    ASSERT_EQ(got["ok"], true) << got.dump();
    std::map<std::string, bool> hasIcon;
    for (auto& p : got["apps"]) hasIcon[p["bundle"]] = p.contains("icon");
    EXPECT_EQ(hasIcon, (std::map<std::string, bool>{{"ru.example.Bank", false},
                                                    {"ru.example.Alpha", true},  // its artwork
                                                    {"ru.example.alpha", false},
                                                    {"com.example.Offloaded", true}}));
    // The route has to agree with the list: a bundle listed without an icon must not be reachable
    // by asking for it directly.
    for (auto [bundle, status] : std::vector<std::pair<std::string, int>>{
             {"ru.example.Bank", 404}, {"ru.example.alpha", 404}, {"com.example.Offloaded", 200}}) {
        auto r = h.icon("t=" + h.token + "&bundle=" + bundle);
        EXPECT_EQ(r.status, status) << bundle;
    }
}
