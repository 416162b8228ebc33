// A full catalog round through the real binary against the local product
// service: fetch, verify, cache, icons ready; then the cached catalog in force
// with the service unreachable, and no service at all.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include <httplib.h>

#include "support/fake_ipatool.h"
#include "support/paths.h"
#include "support/product_service.h"
#include "support/test_proxy.h"
#include "support/velmora_process.h"

using namespace velmora::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;  // documents compare regardless of key order

namespace {

// A file that cannot be opened reads as an empty string, which lets the polling loops below start
// before the file exists.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string sha(const std::string& data) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return hexOf(std::string(reinterpret_cast<char*>(md), n));
}

// The result points into the document passed in, so it is good only while that document lives
// unchanged. The catalog list must be present, since operator[] on a const document does not
// create missing keys.
const json* findApp(const json& s, int64_t id) {
    for (auto& a : s["catalog"]["list"])
        if (a["id"] == id) return &a;
    return nullptr;
}

// An app that is not listed and an app without an icon both count as not ready, so this can be
// polled from the first state on.
bool iconReady(const json& s, int64_t id) {
    const json* a = findApp(s, id);
    return a && a->value("icon", "") == "/icons/" + std::to_string(id) + ".png";
}

// Fetched icons come all at once; the built-in ones are named from the start, and an app
// with no icon to name has none (the page asks for none).
json waitForIcons(velmoraProcess& v) {
    // Only the added app is waited for. The icon of 417281773 is then checked in that same state,
    // with no second wait, which holds only as long as fetched icons are published together.
    json s = v.waitState([](const json& s) { return iconReady(s, 900001); });
    EXPECT_TRUE(iconReady(s, 417281773));
    EXPECT_TRUE(iconReady(s, 6446776885));  // built in only
    for (const json& a : s["catalog"]["list"])
        if (a["id"] == 1435905858) {
            EXPECT_FALSE(a.contains("icon"));
        }
    return s;
}

}  // namespace

// Three processes run one after another in the same scratch folder, each ended by its block before
// the next starts. The order matters: the second run needs the catalog and icons that the first
// one saved, and the hit counters of the local service add up over all the runs.
TEST(CatalogBinary, FullRoundThenOfflineThenNoService) {
    scratchDir dir;
    productServer srv, impostor;
    testSigner signer;
    // The two images differ in size and content, so an icon served under the wrong id would fail
    // the byte comparison below.
    std::string newIcon = makePNG(64, 64, 4), avitoIcon = makePNG(128, 128, 5);
    // One entry for each kind of change: a new app whose name has spaces to trim, a built-in app
    // that only gets an icon digest, and a built-in app withdrawn.
    json payload{{"at", 1700000000},
                 {"apps", json::array({
                              json{{"id", 900001}, {"name", "  Новое приложение "}, {"category", "gov"},
                                   {"icon", "https://is1-ssl.mzstatic.com/image/new.png"}, {"iconSha", sha(newIcon)}},
                              json{{"id", 417281773}, {"name", "Авито"}, {"iconSha", sha(avitoIcon)}},
                              json{{"id", 6499320220}, {"removed", true}},
                          })}};
    // The signed text is kept in a variable because the saved cache is later compared with it byte
    // for byte.
    std::string body = signer.envelope(payload.dump());
    srv.serve("/catalog", body);
    srv.serve("/icon/900001", newIcon);
    srv.serve("/icon/417281773", avitoIcon);
    impostor.serve("/catalog", "{}");
    std::string deadLookup = "VELMORA_LOOKUP_URL=http://127.0.0.1:" + std::to_string(deadPort());
    std::string key = "VELMORA_SERVICE_KEY=" + signer.publicHex();
    std::string cache = dir.path().string() + "/data/catalog-remote.json";

    {
        // The first address presents another key; the second is the service.
        velmoraProcess v(dir.path().string(), {"VELMORA_SERVICE_URLS=" + impostor.base() + "," + srv.base(),
                                               "VELMORA_SERVICE_PIN=" + srv.pin(), key, deadLookup});
        json s = waitForIcons(v);
        const json* added = findApp(s, 900001);
        ASSERT_NE(added, nullptr);
        EXPECT_EQ((*added)["name"], "Новое приложение");
        EXPECT_EQ((*added)["category"], "gov");
        EXPECT_EQ(findApp(s, 6499320220), nullptr);
        EXPECT_EQ(s["catalog"]["list"].size(), 20u);  // 20 built in, one withdrawn, one added
        // The added app comes after all the built-in ones.
        EXPECT_EQ(s["catalog"]["list"].back()["id"], 900001);

        // The cache holds the envelope exactly as it was served, with payload and signature
        // together, not a decoded or merged form.
        EXPECT_EQ(slurp(cache), body);
        struct stat st{};
        ASSERT_EQ(::stat(cache.c_str(), &st), 0);
        // The mask drops the file type bits from st_mode, leaving the permissions: read and write
        // for the owner, nothing for others.
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The wrong key must end the attempt before any request is sent, so the impostor never
        // sees the catalog path asked for.
        EXPECT_EQ(impostor.hits("/catalog"), 0);

        auto icon = v.raw("GET", "/icons/900001.png");
        EXPECT_EQ(icon.status, 200);
        EXPECT_EQ(icon.body, newIcon);
        EXPECT_EQ(v.raw("GET", "/icons/417281773.png").body, avitoIcon);
        // A built-in icon of an app without a downloaded one.
        auto builtin = v.raw("GET", "/icons/6446776885.png");
        EXPECT_EQ(builtin.status, 200);
        EXPECT_EQ(builtin.headers["content-type"], "image/png");
        // The built-in icon must equal the file in the source tree, byte for byte.
        EXPECT_EQ(builtin.body, slurp(std::string(VELMORA_SOURCE_DIR) + "/src/web/icons/6446776885.png"));
        EXPECT_EQ(v.raw("GET", "/icons/1435905858.png").status, 404);

        std::string log = slurp(dir.path().string() + "/data/velmora.log");
        std::cout << "---- velmora.log, full catalog round ----\n" << log << "---- state: catalog.list (ids, icons) ----\n";
        for (auto& a : s["catalog"]["list"])
            std::cout << a["id"] << " " << a["name"].get<std::string>() << " " << a.value("icon", "-") << "\n";
        // The entry count is that of the payload, so the withdrawn app is included: one added, one
        // changed, one removed.
        EXPECT_NE(log.find("accepted the remote catalog of 1700000000 (3 entries)"), std::string::npos);
        // Two, because only two of the three entries carry an icon digest.
        EXPECT_NE(log.find("icons: 2 of 2 ready"), std::string::npos);
        EXPECT_NE(log.find("product service " + impostor.base() + ": "), std::string::npos);
    }
    {
        // The service unreachable: the saved catalog and icons are in force from the start.
        velmoraProcess v(dir.path().string(), {"VELMORA_SERVICE_URLS=https://127.0.0.1:" + std::to_string(deadPort()),
                                               "VELMORA_SERVICE_PIN=" + srv.pin(), key, deadLookup});
        json s = waitForIcons(v);
        EXPECT_EQ(srv.hits("/icon/900001"), 1);  // not fetched again
        std::string log;
        // The saved catalog is in force before the failed fetch reaches the log, so the log is
        // read again every 100 ms, up to 100 times, about ten seconds in all. The loop ends early
        // once the line appears.
        for (int i = 0; i < 100 && log.find("catalog: Get \"") == std::string::npos; i++) {
            std::this_thread::sleep_for(100ms);
            log = slurp(dir.path().string() + "/data/velmora.log");
        }
        EXPECT_NE(log.find("catalog: Get \""), std::string::npos) << log;
    }
    {
        // No service configured: the built-in table, and one line in the log.
        velmoraProcess v(dir.path().string(), {deadLookup});
        json s = v.state();
        // The folder is the one where the first run saved a remote catalog, yet the withdrawn app
        // is back and the added one is gone: without a configured service the saved catalog is not
        // applied.
        EXPECT_EQ(s["catalog"]["list"].size(), 20u);
        EXPECT_NE(findApp(s, 6499320220), nullptr);
        EXPECT_EQ(findApp(s, 900001), nullptr);
        std::string log;
        for (int i = 0; i < 100 && log.find("no product service configured") == std::string::npos; i++) {
            std::this_thread::sleep_for(100ms);
            log = slurp(dir.path().string() + "/data/velmora.log");
        }
        EXPECT_NE(log.find("catalog: no product service configured"), std::string::npos);
        // The counter covers all three runs: only the first one fetched the catalog from this
        // server.
        EXPECT_EQ(srv.hits("/catalog"), 1);
    }
}

namespace {

// Apple's lookup service: artwork for every id asked.
struct lookupStub {
    httplib::Server srv;
    std::thread th;
    int port = 0;
    lookupStub() {
        srv.Get("/lookup", [](const httplib::Request& req, httplib::Response& res) {
            json results = json::array();
            std::string ids = req.get_param_value("id");
            // Splits the ids at commas. For "1,22" the first comma is at 1, giving "1" and a new
            // start at 2. Then no comma is found, substr takes the rest, "22", and the position
            // moves to the end. An empty list gives no results.
            for (size_t at = 0; at < ids.size();) {
                size_t comma = ids.find(',', at);
                std::string id = ids.substr(at, comma - at);
                results.push_back({{"trackId", std::stoll(id)}, {"artworkUrl100", "https://is1.mzstatic.com/" + id + ".jpg"}});
                at = comma == std::string::npos ? ids.size() : comma + 1;
            }
            res.set_content(json{{"results", results}}.dump(), "application/json");
        });
        // Binding comes before the thread starts, so the port is known to the test and connections
        // have a place to go.
        port = srv.bind_to_any_port("127.0.0.1");
        // listen_after_bind blocks until the server is stopped, so it needs its own thread. The
        // constructor returns only once the server reports that it is running.
        th = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(2ms);
    }
    ~lookupStub() {
        // Stopping comes first, since it makes the listening call return; join would otherwise
        // wait forever. The join is needed too, because destroying a thread that is still joinable
        // ends the program.
        srv.stop();
        th.join();
    }
};

}  // namespace

TEST(CatalogBinary, OwnershipChecksAndPurchaseArtwork) {
    scratchDir dir;
    productServer srv;
    testSigner signer;
    lookupStub look;
    // A catalog of three apps: two built-in ones kept, the rest withdrawn, one added.
    json apps = json::array();
    // Eighteen of the 20 built-in apps are withdrawn, which leaves 417281773 and 564177498. With
    // the one added below, the catalog has three apps, and each later count of three rests on
    // this.
    for (int64_t id : std::vector<int64_t>{6447614666, 511310430, 696551382, 6739530834, 6749261529, 6499320220, 6446776885, 6473541769,
                       455652438, 6748913132, 6751548294, 6751416092, 6744675945, 472951966, 1435905858, 6755891115,
                       6769745089, 1149268260})
        apps.push_back({{"id", id}, {"removed", true}});
    apps.push_back({{"id", 900002}, {"name", "Третье"}});
    srv.serve("/catalog", signer.envelope(json{{"at", 5}, {"apps", apps}}.dump()));

    fakeIpatool fake(dir.path().string());
    fake.scenario({{"password", "secret"},
                   {"email", "ivan@example.com"},
                   {"owned", {564177498}},
                   {"apps", json::array({json{{"id", 564177498}, {"bundleID", "com.vk.vkclient"}, {"name", "VK"},
                                              {"version", "1"}, {"purchaseDate", "2020-01-01T00:00:00Z"}}})}});
    auto env = fake.env();
    env.push_back("DBUS_SESSION_BUS_ADDRESS=");
    env.push_back("VELMORA_SERVICE_URLS=" + srv.base());
    env.push_back("VELMORA_SERVICE_PIN=" + srv.pin());
    env.push_back("VELMORA_SERVICE_KEY=" + signer.publicHex());
    env.push_back("VELMORA_LOOKUP_URL=http://127.0.0.1:" + std::to_string(look.port));
    // Declared last, so the process ends before the local services and the fake ipatool it talks
    // to are destroyed.
    velmoraProcess v(dir.path().string(), env);
    // Both conditions are needed before signing in: the remote catalog must have replaced the
    // built-in list, and ipatool must be ready for the login.
    v.waitState([](const json& s) { return s["catalog"]["list"].size() == 3 && s["ipatool"]["ready"] == true; });
    EXPECT_EQ(v.state()["catalog"]["left"], 0);  // nobody signed in

    auto login = json::parse(v.api("/api/login", json{{"email", "ivan@example.com"}, {"password", "secret"}}.dump()).body);
    ASSERT_EQ(login["ok"], true);
    // The "left" counter is already 0 while nobody is signed in, so it is tested together with
    // "loggedIn"; alone it would let the wait end before any check was made.
    json s = v.waitState([](const json& s) { return s["account"]["loggedIn"] == true && s["catalog"]["left"] == 0; });
    // Every app in the catalog has an answer here, and "not owned" is stored as false, not left
    // out.
    EXPECT_EQ(s["catalog"]["owned"], json({{"417281773", false}, {"564177498", true}, {"900002", false}}));
    std::string profile = s["profiles"]["active"];
    // The file is written just after the state shows the last result.
    json saved;
    for (int i = 0; i < 50 && saved.size() < 3; i++) {
        // Parsing without exceptions turns a missing or half-written file into a discarded value,
        // whose size is 1. That is less than 3, so the loop tries again, for about five seconds at
        // most.
        saved = json::parse(slurp(dir.path().string() + "/data/profiles/" + profile + "/catalog.json"), nullptr, false);
        if (saved.size() < 3) std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved["564177498"]["owned"], true);
    // One call for each app in the catalog: ownership is found by asking for the versions, with no
    // repeated checks.
    EXPECT_EQ(fake.callsOf("list-versions").size(), 3u);

    // ipatool has no purchase list: the tab gets what the checks found, with
    // its artwork from the lookup service.
    auto list = json::parse(v.api("/api/purchases", json{{"profile", profile}}.dump()).body);
    ASSERT_EQ(list["ok"], true) << list.dump();
    EXPECT_EQ(list["history"], false);
    // Of the three apps checked, only the owned one is listed.
    EXPECT_EQ(list["total"], 1);
    ASSERT_EQ(list["apps"].size(), 1u);
    EXPECT_EQ(list["apps"][0]["id"], 564177498);
    EXPECT_EQ(list["apps"][0]["icon"], "https://is1.mzstatic.com/564177498.jpg");
}
