// An app's other versions through the real binary with the ipatool stand-in:
// pages of the list newest first, metadata asked for once and kept in the
// profile's folder, a chosen version downloaded under its own name, and the
// account's usual errors.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "account/names.h"
#include "support/fake_ipatool.h"
#include "support/scratch.h"
#include "support/velmora_process.h"
#include "support/zipbuild.h"

using namespace velmora::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string password = "Pw-never-shown-9";
const std::string email = "ivan.petrov@example.com";
constexpr int64_t appID = 500;

struct harness {
    scratchDir dir;
    fakeIpatool fake{dir.path().string()};
    std::unique_ptr<velmoraProcess> v;
    std::string profileID;

    // The scenario has to be in place before the program starts and signs in. The sign-in reply
    // names the active profile, which cacheFile() needs for its path.
    explicit harness(const json& scenario) {
        fake.scenario(scenario);
        start();
        auto s = v->signIn(email, password);
        profileID = s["profiles"]["active"];
    }
    // Also used to restart the program on the same data directory. Assigning to v would destroy a
    // running process only after the new one was built, so a restart has to reset v first. The
    // wait keeps later calls from racing the account and ipatool checks made at startup.
    void start() {
        auto env = fake.env();
        env.push_back("DBUS_SESSION_BUS_ADDRESS=");
        v = std::make_unique<velmoraProcess>(dir.path().string(), env);
        v->waitState([](const json& s) { return s["account"]["known"] == true && s["ipatool"]["ready"] == true; });
    }
    // Runs for the app (the catalog's ownership checks run list-versions for others meanwhile).
    size_t runs(const std::string& cmd) {
        // Counts the calls of one command whose argument after "-i" is 500. The check on at + 1
        // keeps a trailing "-i" from being read past the end of the arguments.
        size_t n = 0;
        for (auto& c : fake.callsOf(cmd)) {
            auto argv = c["argv"].get<std::vector<std::string>>();
            auto at = std::find(argv.begin(), argv.end(), "-i");
            if (at != argv.end() && at + 1 != argv.end() && *(at + 1) == std::to_string(appID)) n++;
        }
        return n;
    }
    // The profile ID is set once, in the constructor, so the path stays the same across a restart
    // and the test can compare what was saved before it with what is read after it.
    std::string cacheFile() { return v->dataDir() + "/profiles/" + profileID + "/versions/" + std::to_string(appID) + ".json"; }
};

// Identifiers of different lengths, listed oldest first as the store lists them:
// a sort by text would put "99" before "106".
json versionList(int n, const std::function<void(json&, int)>& more = nullptr) {
    // With n = 12 this gives IDs 95 to 106, versions 1.0 to 1.11 and dates 2020-01-01 to
    // 2020-01-12. The day is padded while i < 9, so i = 8 gives "09" and i = 9 gives "10"; n above
    // 31 would make impossible dates.
    json list = json::array();
    for (int i = 0; i < n; i++) {
        json v = {{"id", std::to_string(95 + i)},
                  {"version", "1." + std::to_string(i)},
                  {"date", "2020-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1) + "T10:00:00Z"}};
        // Runs after the default fields are set and before the entry is copied into the list, so
        // the callback can add fields or replace them.
        if (more) more(v, i);
        list.push_back(v);
    }
    return list;
}

// The versions sit under the app's ID as text, since JSON object keys are strings.
json scenario(json versions) {
    return {{"password", password},
            {"email", email},
            {"apps", json::array({{{"id", appID}, {"bundleID", "ru.example.demo"}, {"name", "Demo"}, {"version", "2.0"}}})},
            {"versions", {{std::to_string(appID), std::move(versions)}}}};
}

// Keeps the order of the page, so comparing the result checks the sorting as well as the contents.
std::vector<std::string> ids(const json& page) {
    std::vector<std::string> out;
    for (auto& v : page["versions"]) out.push_back(v["id"]);
    return out;
}

// A path that can't be read gives 0, which matches none of the expected modes, so a missing file
// fails the comparison.
mode_t modeOf(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

}  // namespace

TEST(VersionsBinary, PagesNewestFirstAndMetadataAskedForOnce) {
    // Twelve versions need a second page: the first holds ten, 106 down to 97, and the second
    // holds 96 and 95. The range also crosses from two to three digits, which exposes a sort by
    // text.
    harness h(scenario(versionList(12)));

    // The first page: the list is one ipatool run; nothing is known about the versions yet.
    auto p1 = h.v->call("/api/versions", {{"id", appID}, {"page", 1}});
    ASSERT_EQ(p1["ok"], true) << p1.dump();
    EXPECT_EQ(p1["total"], 12);
    EXPECT_EQ(p1["pages"], 2);
    EXPECT_EQ(ids(p1), (std::vector<std::string>{"106", "105", "104", "103", "102", "101", "100", "99", "98", "97"}));
    EXPECT_EQ(p1["versions"][0]["newest"], true);
    // The mark is left out of other rows rather than set to false, and the version name is absent
    // until its metadata has been fetched.
    EXPECT_FALSE(p1["versions"][1].contains("newest"));
    EXPECT_FALSE(p1["versions"][0].contains("version"));
    EXPECT_EQ(h.runs("list-versions"), 1u);

    // The page asks for each shown version's metadata: one run each.
    for (auto& id : ids(p1)) {
        auto m = h.v->call("/api/versions/meta", {{"id", appID}, {"version", id}});
        ASSERT_EQ(m["ok"], true) << m.dump();
        // Reverses the numbering of versionList: ID 106 gives i = 11, so version "1.11" and date
        // 2020-01-12.
        int i = std::stoi(id) - 95;
        EXPECT_EQ(m["version"]["version"], "1." + std::to_string(i));
        // Only the ten characters of the date are compared, which leaves the form of the time
        // open.
        EXPECT_EQ(m["version"]["date"].get<std::string>().substr(0, 10),
                  "2020-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1));
    }
    EXPECT_EQ(h.runs("get-version-metadata"), 10u);
    // The loop above walked the page newest first, so the first recorded call is for 106.
    auto call = h.fake.callsOf("get-version-metadata")[0]["argv"];
    EXPECT_EQ(call, json({"get-version-metadata", "-i", "500", "--external-version-id", "106", "--format", "json"}));

    // One picker page cost 1 + 10 runs; shown again, and its metadata asked again, it costs none.
    p1 = h.v->call("/api/versions", {{"id", appID}, {"page", 1}});
    // The list row now carries the name that the metadata call stored, without another run.
    EXPECT_EQ(p1["versions"][0]["version"], "1.11");
    EXPECT_EQ(h.v->call("/api/versions/meta", {{"id", appID}, {"version", "106"}})["version"]["version"], "1.11");
    auto p2 = h.v->call("/api/versions", {{"id", appID}, {"page", 2}});
    EXPECT_EQ(ids(p2), (std::vector<std::string>{"96", "95"}));
    EXPECT_EQ(h.runs("list-versions"), 1u);
    EXPECT_EQ(h.runs("get-version-metadata"), 10u);

    // A version that is not in the list is never passed to ipatool.
    auto bad = h.v->call("/api/versions/meta", {{"id", appID}, {"version", "12345"}});
    EXPECT_EQ(bad["ok"], false);
    EXPECT_EQ(bad["error"], "Такой версии нет в списке. Откройте список версий заново.");
    // api() is used here because the HTTP status matters: text shaped like an option is refused
    // with 400, while an unknown number gets an ordinary reply with an error. The unchanged count
    // of 10 below shows that neither reached ipatool.
    EXPECT_EQ(h.v->api("/api/versions/meta", json{{"id", appID}, {"version", "--verbose"}}.dump()).status, 400);
    EXPECT_EQ(h.runs("get-version-metadata"), 10u);

    // The cache is private, in the profile's folder, and outlives the program.
    EXPECT_EQ(modeOf(h.cacheFile()), 0600u);
    EXPECT_EQ(modeOf(fs::path(h.cacheFile()).parent_path().string()), 0700u);
    std::ifstream in(h.cacheFile());
    json saved = json::parse(in);
    // Saved entries are keyed by version ID; 100 is i = 5, hence "1.5".
    EXPECT_EQ(saved["versions"]["100"]["version"], "1.5");
    h.v.reset();
    h.start();
    EXPECT_EQ(h.v->call("/api/versions/meta", {{"id", appID}, {"version", "100"}})["version"]["version"], "1.5");
    EXPECT_EQ(h.runs("get-version-metadata"), 10u);

    // Asked to, the list is fetched again.
    EXPECT_EQ(h.v->call("/api/versions", {{"id", appID}, {"page", 1}, {"refresh", true}})["ok"], true);
    EXPECT_EQ(h.runs("list-versions"), 2u);
}

TEST(VersionsBinary, AChosenVersionIsDownloadedUnderItsOwnName) {
    scratchDir pkgs;
    auto packageOf = [&](int i) { return (pkgs.path() / ("v" + std::to_string(i) + ".ipa")).string(); };
    // Each package carries the same version as its list entry. Only i = 2, ID 97, needs iOS 18.0;
    // the others need 15.0, so a value taken from the wrong package is noticed.
    auto versions = versionList(3, [&](json& v, int i) {
        ipaSpec s;
        s.bundleID = "ru.example.demo";
        s.name = "Demo";
        s.version = "1." + std::to_string(i);
        s.extraInfo["MinimumOSVersion"] = velmora::plist::value(std::string(i == 2 ? "18.0" : "15.0"));
        v["ipa"] = writeIPA(packageOf(i), s);
    });
    auto sc = scenario(versions);
    sc["download"] = {{"chunks", 4}, {"delay", 0.05}};
    harness h(sc);
    ASSERT_EQ(h.v->call("/api/versions", {{"id", appID}, {"page", 1}})["ok"], true);
    // Metadata is asked for 96 only. Its job can be titled "Demo 1.1" from that, while 97 further
    // down has to get its version from the package.
    ASSERT_EQ(h.v->call("/api/versions/meta", {{"id", appID}, {"version", "96"}})["ok"], true);

    auto started = h.v->call("/api/versions/download", {{"id", appID}, {"version", "96"}, {"name", "Demo"}});
    ASSERT_EQ(started["ok"], true) << started.dump();
    auto j = h.v->waitJob(started["job"]);
    EXPECT_EQ(j["title"], "Demo 1.1");
    EXPECT_FALSE(j.contains("error")) << j.dump();
    std::string want = "Demo 1.1_500_" + velmora::accountKey(email) + ".ipa";
    EXPECT_EQ(fs::path(j["file"].get<std::string>()).filename(), want);
    EXPECT_TRUE(fs::exists(h.v->dataDir() + "/library/" + want));
    auto dl = h.fake.callsOf("download");
    ASSERT_EQ(dl.size(), 1u);
    auto argv = dl[0]["argv"].get<std::vector<std::string>>();
    auto at = std::find(argv.begin(), argv.end(), "--external-version-id");
    ASSERT_NE(at, argv.end());
    EXPECT_EQ(*(at + 1), "96");

    // The list shows it downloaded, with the minimum iOS read from the package.
    auto page = h.v->call("/api/versions", {{"id", appID}, {"page", 1}});
    ASSERT_EQ(ids(page), (std::vector<std::string>{"97", "96", "95"}));
    // Index 1 is 96, the downloaded one. Index 0 is 97, whose minimum iOS stays absent because its
    // package has not been fetched yet.
    EXPECT_EQ(page["versions"][1]["inLibrary"], true);
    EXPECT_EQ(page["versions"][1]["minIOS"], "15.0");
    EXPECT_FALSE(page["versions"][0].contains("minIOS"));
    auto again = h.v->call("/api/versions/download", {{"id", appID}, {"version", "96"}, {"name", "Demo"}});
    EXPECT_EQ(again["ok"], false);
    EXPECT_EQ(again["error"], "Эта версия уже скачана. Она в разделе «Скачанные приложения»: установите её оттуда.");

    // Another version is named after its package even when its metadata was never asked for;
    // the library row carries the package's minimum iOS.
    started = h.v->call("/api/versions/download", {{"id", appID}, {"version", "97"}, {"name", "Demo"}});
    j = h.v->waitJob(started["job"]);
    EXPECT_EQ(fs::path(j["file"].get<std::string>()).filename(), "Demo 1.2_500_" + velmora::accountKey(email) + ".ipa");
    // Without this flag a library row that is missing altogether would skip the check inside the
    // loop and pass.
    bool seen = false;
    auto files = h.v->state()["files"];
    for (auto& f : files)
        if (f["name"] == "Demo 1.2_500_" + velmora::accountKey(email) + ".ipa") {
            seen = true;
            EXPECT_EQ(f["minIOS"], "18.0");
        }
    EXPECT_TRUE(seen) << files.dump();

    // A versioned download is cancelled like any other, and leaves nothing behind.
    sc["download"] = {{"chunks", 40}, {"delay", 0.2}};
    h.fake.scenario(sc);
    started = h.v->call("/api/versions/download", {{"id", appID}, {"version", "95"}, {"name", "Demo"}});
    // Waits until some bytes have arrived, so the cancel has a partial download to clean up and
    // not just a queued job.
    h.v->waitState([&](const json& s) {
        for (auto& x : s["jobs"])
            if (x["id"] == started["job"] && x.value("bytes", 0) > 0) return true;
        return false;
    });
    EXPECT_EQ(h.v->call("/api/jobs/cancel", {{"id", started["job"]}})["ok"], true);
    j = h.v->waitJob(started["job"]);
    EXPECT_EQ(j["canceled"], true);
    // ID 95 is version 1.0, so no name left in the library may contain it; the finished 1.1 and
    // 1.2 packages stay.
    for (auto& e : fs::directory_iterator(h.v->dataDir() + "/library"))
        EXPECT_EQ(e.path().filename().string().find("1.0"), std::string::npos) << e.path();
}

TEST(VersionsBinary, ErrorsAreTheAccountsMessages) {
    harness h(scenario(versionList(3)));
    // Puts 97 in the known list. Without this the metadata calls below would be refused as
    // unlisted before ipatool ran. Its metadata is not fetched here, so no saved answer can hide a
    // failure.
    ASSERT_EQ(h.v->call("/api/versions", {{"id", appID}, {"page", 1}})["ok"], true);
    struct row {
        const char* what;
        json change;
        std::string message;
        bool oldIpatool;
        bool meta = true;  // the metadata of a listed version fails the same way
    };
    // The two network failures have different texts, a failed name lookup and a timeout, and must
    // still end in one message.
    const row rows[] = {
        {"an app the account does not own", {{"owned", json::array()}},
         "Этого приложения нет на этом Apple ID. Приложения, удалённые из App Store, купить заново нельзя: "
         "попробуйте другой Apple ID.",
         false},
        {"no network",
         {{"failFirst",
           {{"list-versions", {{"n", 1000}, {"error", "failed to send http request: dial tcp: lookup p25-buy.itunes.apple.com: no such host"}}},
            {"get-version-metadata", {{"n", 1000}, {"error", "failed to send http request: dial tcp: i/o timeout"}}}}}},
         "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — отключите их и повторите.", false},
        {"an ipatool before 2.2.0", {{"oldVersions", true}},
         "Этот ipatool слишком старый и не умеет выбирать версии приложений (нужен 2.2 или новее). Обновите ipatool.",
         true},
        // Last: it signs the account out.
        {"a sign-in Apple no longer takes", {{"expired", true}}, "Нужно войти в Apple ID заново.", false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from a fresh scenario, because update() replaces top-level keys and one
        // row's change would otherwise carry into the next.
        json sc = scenario(versionList(3));
        sc.update(r.change);
        h.fake.scenario(sc);
        // The refresh forces a run of ipatool; the list fetched at the start would otherwise
        // answer. The metadata check below also relies on that list surviving the failed refresh.
        auto got = h.v->call("/api/versions", {{"id", appID}, {"page", 1}, {"refresh", true}});
        EXPECT_EQ(got["ok"], false);
        EXPECT_EQ(got["error"], r.message);
        // A reply without the key counts as false, so only the old-ipatool row has to send it.
        EXPECT_EQ(got.value("oldIpatool", false), r.oldIpatool);
        if (!r.meta) continue;
        auto meta = h.v->call("/api/versions/meta", {{"id", appID}, {"version", "97"}});
        EXPECT_EQ(meta["ok"], false);
        EXPECT_EQ(meta["error"], r.message);
    }
    // Depends on the expired sign-in being the last row. Once signed out, even the list fetched
    // earlier is no longer shown.
    EXPECT_EQ(h.v->state()["account"]["loggedIn"], false);
    EXPECT_EQ(h.v->call("/api/versions", {{"id", appID}, {"page", 1}})["error"], "Сначала войдите в Apple ID");
}
