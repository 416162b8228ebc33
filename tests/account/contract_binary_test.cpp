// The shipped program with the real ipatool builds (../shared/tools/ipatool)
// against the local stand-in of Apple's store: what the user sees for each
// answer the store can give. Skipped where those builds are absent.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "account/names.h"
#include "base/strings.h"
#include "support/apple_store.h"
#include "support/velmora_process.h"

using namespace velmora::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string password = "Pw-never-shown-9";
const std::string email = "ivan.petrov@example.com";
const std::string badPasswordMsg = "Неверная почта или пароль Apple ID. Проверьте их и попробуйте снова.";
const std::string badCodeMsg =
    "Код не подошёл. Проверьте его и введите ещё раз. Если Apple прислала новый код, введите новый.";
const std::string licenceMsg =
    "Этого приложения нет на этом Apple ID. Приложения, удалённые из App Store, купить заново нельзя: "
    "попробуйте другой Apple ID.";
const std::string networkMsg =
    "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — отключите их и повторите.";
constexpr int64_t appID = 500;
constexpr int64_t notOwnedID = 501;

// The real build at name, or "" (and the reason) when this machine has none.
std::string realBuild(const std::string& name) {
    std::string dir = realIpatoolDir();
    if (dir.empty() || !fs::exists(dir + "/" + name)) return "";
    return dir + "/" + name;
}

#define REQUIRE_BUILD(var, name)                                                                      \
    std::string var = realBuild(name);                                                                \
    if (var.empty()) GTEST_SKIP() << "no real ipatool builds here (../shared/tools/ipatool is absent)"

json versionsOf(int n) {
    json vs = json::array();
    for (int i = 0; i < n; i++)
        vs.push_back({{"id", 800 + i},
                      {"version", "3." + std::to_string(i)},
                      {"date", "2021-0" + std::to_string(i + 1) + "-15T10:00:00Z"},
                      {"minOS", i == n - 1 ? "17.0" : "14.0"}});
    return vs;
}

json storeScenario(json extra = json::object()) {
    json s = {{"password", password},
              {"code", ""},
              {"email", email},
              {"first", "Ivan"},
              {"last", "Petrov"},
              {"apps",
               {{std::to_string(appID), {{"bundleID", "ru.example.demo"}, {"name", "Demo"}, {"versions", versionsOf(3)}}},
                {std::to_string(notOwnedID),
                 {{"bundleID", "ru.example.other"}, {"name", "Other"}, {"owned", false}, {"versions", versionsOf(1)}}}}}};
    s.update(extra);
    return s;
}

struct harness {
    appleStore store;
    scratchDir dir;
    std::unique_ptr<velmoraProcess> v;

    // The program with only the given ipatool in its data folder's tools.
    harness(const std::string& build, const json& scenario, std::vector<std::string> extraEnv = {}) {
        store.scenario(scenario);
        fs::create_directories(dir.path() / "data" / "tools");
        fs::create_symlink(build, dir.path() / "data" / "tools" / "ipatool");
        auto env = store.env();
        env.push_back("DBUS_SESSION_BUS_ADDRESS=");
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        v = std::make_unique<velmoraProcess>(dir.path().string(), env);
        v->waitState([](const json& s) { return s["account"]["known"] == true && s["ipatool"]["ready"] == true; }, 40s);
    }

    json waitLogin(const std::string& phase) {
        return v->waitState([&](const json& s) { return s["login"]["phase"] == phase; }, 40s);
    }
    void signIn() {
        auto s = v->signIn(email, password);
        ASSERT_EQ(s["account"]["loggedIn"], true) << s["login"].dump();
    }
    std::vector<std::string> library() {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(v->dataDir() + "/library"))
            if (e.is_regular_file()) names.push_back(e.path().filename().string());
        return names;
    }
};

// The names of the entries of a zip file, read from its central directory.
std::vector<std::string> zipNames(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), {});
    std::vector<std::string> names;
    for (size_t at = data.find("PK\x01\x02"); at != std::string::npos && at + 46 <= data.size();
         at = data.find("PK\x01\x02", at + 4)) {
        auto u16 = [&](size_t o) { return size_t(uint8_t(data[at + o])) | size_t(uint8_t(data[at + o + 1])) << 8; };
        names.push_back(data.substr(at + 46, u16(28)));
    }
    return names;
}

}  // namespace

// Sign-in through each real build: a wrong password, then the right one with a
// two-factor code, a wrong code first.
TEST(ContractBinary, SignInWithEachBuild) {
    struct build {
        const char* name;
        std::string version;
        bool old;
        bool asksBag;
    } builds[] = {{"ipatool-v2.1.6", "2.1.6", true, false}, {"ipatool-v2.3.0", "2.3.0", false, true}};
    for (const build& b : builds) {
        SCOPED_TRACE(b.name);
        REQUIRE_BUILD(exe, b.name);
        harness h(exe, storeScenario({{"code", "246810"}}));
        auto s = h.v->state();
        EXPECT_EQ(s["ipatool"]["version"], b.version);
        EXPECT_EQ(s["ipatool"]["old"], b.old);
        EXPECT_EQ(s["setup"]["ipatoolOld"], b.old);

        ASSERT_EQ(h.v->call("/api/login", {{"email", email}, {"password", "wrong-password"}})["ok"], true);
        s = h.waitLogin("error");
        EXPECT_EQ(s["login"]["message"], badPasswordMsg);
        EXPECT_EQ(s["profiles"]["list"].size(), 0u);
        // Apple answers -5000 to the first attempt; ipatool asks once more.
        auto auths = h.store.requestsTo("/WebObjects/MZFinance.woa/wa/authenticate");
        ASSERT_EQ(auths.size(), 2u);
        EXPECT_EQ(auths[0]["payload"]["appleId"], email);
        EXPECT_EQ(auths[1]["payload"]["attempt"], "2");
        EXPECT_EQ(h.store.requestsTo("/bag.xml").size(), b.asksBag ? 1u : 0u);

        ASSERT_EQ(h.v->call("/api/login", {{"email", email}, {"password", password}})["ok"], true);
        s = h.waitLogin("need_code");
        EXPECT_FALSE(s["login"].contains("message"));
        ASSERT_EQ(h.v->call("/api/login", {{"code", "111111"}})["ok"], true);
        s = h.v->waitState([](const json& st) { return st["login"]["phase"] != "working" && st["login"].contains("message"); });
        EXPECT_EQ(s["login"]["phase"], "need_code");
        EXPECT_EQ(s["login"]["message"], badCodeMsg);
        ASSERT_EQ(h.v->call("/api/login", {{"code", "246810"}})["ok"], true);
        s = h.v->waitState([](const json& st) { return st["account"]["loggedIn"] == true || st["login"]["phase"] == "error"; });
        EXPECT_EQ(s["account"]["loggedIn"], true) << s["login"].dump();
        EXPECT_EQ(s["account"]["info"], json({{"name", "I. P."}, {"email", "iv***@example.com"}}));
        ASSERT_EQ(s["profiles"]["list"].size(), 1u);
        // The file keyring under the profile's home, never the password in the log.
        std::string home = h.v->dataDir() + "/profiles/" + s["profiles"]["active"].get<std::string>();
        EXPECT_TRUE(fs::exists(home + "/.ipatool")) << home;
        std::ifstream log(h.v->dataDir() + "/velmora.log");
        std::string text((std::istreambuf_iterator<char>(log)), {});
        EXPECT_EQ(text.find(password), std::string::npos);
    }
}

// The store cannot be reached, or never answers: the sign-in ends with a
// message and leaves no profile behind.
TEST(ContractBinary, StoreUnreachableOrSilent) {
    REQUIRE_BUILD(exe, "ipatool-v2.3.0");
    struct row {
        const char* what;
        const char* connect;
        std::string message;
    } rows[] = {
        {"the proxy cannot reach the store", "refuse", networkMsg},
        {"the store takes the request and never answers", "hang",
         "Apple не ответила за 2 минуты. Проверьте интернет; VPN или прокси тоже могут мешать. Попробуйте войти ещё "
         "раз."},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        harness h(exe, storeScenario({{"connect", r.connect}}), {"VELMORA_TEST_SIGNIN_STEP=3"});
        auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(h.v->call("/api/login", {{"email", email}, {"password", password}})["ok"], true);
        auto s = h.waitLogin("error");
        EXPECT_EQ(s["login"]["message"], r.message);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s);
        EXPECT_EQ(s["profiles"]["list"].size(), 0u);
        EXPECT_EQ(s["account"]["loggedIn"], false);
        EXPECT_FALSE(h.store.requests().empty());
    }

    // Cancelled while the store keeps it waiting: back to the form at once.
    harness h(exe, storeScenario({{"connect", "hang"}}));
    ASSERT_EQ(h.v->call("/api/login", {{"email", email}, {"password", password}})["ok"], true);
    h.v->waitState([&](const json&) { return !h.store.requests().empty(); });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(h.v->call("/api/login/cancel")["ok"], true);
    auto s = h.waitLogin("idle");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_FALSE(s["login"].contains("message")) << s["login"].dump();
    EXPECT_EQ(s["profiles"]["list"].size(), 0u);
    EXPECT_EQ(s["account"]["loggedIn"], false);
}

// Downloads through v2.3.0: the package lands in the library patched by
// ipatool; a licence the account lacks, a transfer cut half way and a
// cancelled download each leave nothing behind.
TEST(ContractBinary, Downloads) {
    REQUIRE_BUILD(exe, "ipatool-v2.3.0");
    harness h(exe, storeScenario());
    h.signIn();
    ASSERT_EQ(h.v->call("/api/download", {{"id", appID}, {"name", "Demo"}})["ok"], true);
    auto j = h.v->waitJob(h.v->lastJob()["id"]);
    EXPECT_EQ(j["stage"], "done") << j.dump();
    EXPECT_FALSE(j.contains("error")) << j.dump();
    std::string want = h.v->dataDir() + "/library/Demo_500_" + velmora::accountKey(email) + ".ipa";
    EXPECT_EQ(j["file"], want);
    // ipatool added the store's metadata and the sinf to the package it fetched.
    auto names = zipNames(want);
    for (auto& n : {"Payload/Demo.app/Info.plist", "iTunesMetadata.plist", "Payload/Demo.app/SC_Info/Demo.sinf"})
        EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
    auto asked = h.store.requestsTo("/WebObjects/MZFinance.woa/wa/volumeStoreDownloadProduct");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back()["host"], "p25-buy.itunes.apple.com");
    EXPECT_EQ(asked.back()["payload"]["salableAdamId"], appID);
    EXPECT_FALSE(asked.back()["payload"].contains("externalVersionId"));

    struct row {
        const char* what;
        json change;
        int64_t id;
        std::string message;
    } rows[] = {
        {"an app the account never got", json::object(), notOwnedID, licenceMsg},
        {"the transfer stops half way", {{"cut", true}}, appID, networkMsg},
    };
    fs::remove(want);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        h.store.scenario(storeScenario(r.change));
        ASSERT_EQ(h.v->call("/api/download", {{"id", r.id}, {"name", "Demo"}})["ok"], true);
        j = h.v->waitJob(h.v->lastJob()["id"]);
        EXPECT_EQ(j["error"], r.message) << j.dump();
        EXPECT_EQ(h.library(), std::vector<std::string>());
    }

    // Cancelled while the package arrives.
    h.store.scenario(storeScenario({{"chunkDelay", 0.5}}));
    ASSERT_EQ(h.v->call("/api/download", {{"id", appID}, {"name", "Demo"}})["ok"], true);
    int64_t id = h.v->lastJob()["id"];
    h.v->waitState([](const json& s) { return s["jobs"].back()["bytes"].get<int64_t>() > 0; });
    EXPECT_EQ(h.v->call("/api/jobs/cancel", {{"id", id}})["ok"], true);
    j = h.v->waitJob(id);
    EXPECT_EQ(j["canceled"], true);
    EXPECT_FALSE(j.contains("error")) << j.dump();
    EXPECT_EQ(h.library(), std::vector<std::string>());
    // The killed ipatool's partial file goes with the job's clean-up, which may end just after the job does.
    std::error_code ec;
    auto incomingEmpty = [&] { return fs::is_empty(h.v->dataDir() + "/library/incoming", ec) || ec; };
    for (int i = 0; i < 100 && !incomingEmpty(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(incomingEmpty());
}

// list-versions, get-version-metadata and a versioned download with v2.3.0;
// the ownership checks and the purchases tab, which no release lists.
TEST(ContractBinary, VersionsOwnershipAndPurchases) {
    REQUIRE_BUILD(exe, "ipatool-v2.3.0");
    harness h(exe, storeScenario());
    // The account owns the first app of the catalog.
    auto s = h.v->waitState([](const json& s) { return !s["catalog"]["list"].empty(); });
    int64_t catalogID = s["catalog"]["list"][0]["id"];
    json sc = storeScenario();
    sc["apps"][std::to_string(catalogID)] = {{"bundleID", "ru.example.catalog"}, {"name", "Catalog"},
                                             {"versions", versionsOf(1)}};
    h.store.scenario(sc);
    h.signIn();
    auto page = h.v->call("/api/versions", {{"id", appID}, {"page", 1}});
    ASSERT_EQ(page["ok"], true) << page.dump();
    EXPECT_EQ(page["total"], 3);
    std::vector<std::string> ids;
    for (auto& v : page["versions"]) ids.push_back(v["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"802", "801", "800"}));
    // The page asks for the metadata of each version it shows.
    for (int i = 0; i < 3; i++) {
        std::string id = std::to_string(800 + i);
        auto meta = h.v->call("/api/versions/meta", {{"id", appID}, {"version", id}});
        ASSERT_EQ(meta["ok"], true) << meta.dump();
        EXPECT_EQ(meta["version"]["version"], "3." + std::to_string(i));
        EXPECT_EQ(meta["version"]["date"].get<std::string>().substr(0, 10), "2021-0" + std::to_string(i + 1) + "-15");
        auto asked = h.store.requestsTo("/WebObjects/MZFinance.woa/wa/volumeStoreDownloadProduct");
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.back()["payload"]["externalVersionId"], id);
    }

    auto started = h.v->call("/api/versions/download", {{"id", appID}, {"version", "800"}, {"name", "Demo"}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    auto j = h.v->waitJob(started["job"]);
    EXPECT_FALSE(j.contains("error")) << j.dump();
    EXPECT_EQ(fs::path(j["file"].get<std::string>()).filename(), "Demo 3.0_500_" + velmora::accountKey(email) + ".ipa");
    EXPECT_EQ(h.store.requestsTo("/pkg/500/800.ipa").size(), 1u);
    page = h.v->call("/api/versions", {{"id", appID}, {"page", 1}});
    EXPECT_EQ(page["versions"][2]["inLibrary"], true);
    EXPECT_EQ(page["versions"][2]["minIOS"], "14.0");

    auto other = h.v->call("/api/versions", {{"id", notOwnedID}, {"page", 1}});
    EXPECT_EQ(other["ok"], false);
    EXPECT_EQ(other["error"], licenceMsg);

    // The catalog's ownership checks ran list-versions for each of its apps:
    // the one the store knows is owned, Apple's 9610 for the others means not.
    s = h.v->waitState([](const json& s) { return s["catalog"]["left"] == 0 && !s["catalog"]["owned"].empty(); });
    EXPECT_EQ(s["catalog"]["owned"].size(), s["catalog"]["list"].size());
    for (auto& [id, owned] : s["catalog"]["owned"].items()) EXPECT_EQ(owned, id == std::to_string(catalogID)) << id;
    // The purchases tab: this ipatool has no purchase list, so the tab shows
    // what the checks and downloads found.
    EXPECT_EQ(s["ipatool"]["listPurchases"], false);
    auto list = h.v->call("/api/purchases", {{"profile", s["profiles"]["active"]}});
    ASSERT_EQ(list["ok"], true) << list.dump();
    EXPECT_EQ(list["history"], false);
    std::set<int64_t> listed;
    for (auto& a : list["apps"]) listed.insert(a["id"].get<int64_t>());
    EXPECT_EQ(listed, (std::set<int64_t>{catalogID, appID})) << list.dump();
}

// v2.1.6 has no list-versions: the program names it old, and the versions
// picker says so instead of a broken list; plain downloads still work.
TEST(ContractBinary, OldBuildIsNamedOld) {
    REQUIRE_BUILD(exe, "ipatool-v2.1.6");
    harness h(exe, storeScenario());
    h.signIn();
    auto got = h.v->call("/api/versions", {{"id", appID}, {"page", 1}});
    EXPECT_EQ(got["ok"], false);
    EXPECT_EQ(got["oldIpatool"], true);
    EXPECT_EQ(got["error"],
              "Этот ipatool слишком старый и не умеет выбирать версии приложений (нужен 2.2 или новее). Обновите "
              "ipatool.");
    ASSERT_EQ(h.v->call("/api/download", {{"id", appID}, {"name", "Demo"}})["ok"], true);
    auto j = h.v->waitJob(h.v->lastJob()["id"]);
    EXPECT_FALSE(j.contains("error")) << j.dump();
    EXPECT_EQ(j["stage"], "done") << j.dump();
}
