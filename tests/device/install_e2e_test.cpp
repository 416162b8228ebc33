// Installing through the real program: a library package sent to the
// simulated iPhone with "/api/install", followed through the state document.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/strings.h"
#include "support/scratch.h"
#include "support/simdevice.h"
#include "support/velmora_process.h"
#include "support/zipbuild.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::scratchDir;
using testing::simDevice;
using testing::velmoraProcess;
using json = nlohmann::json;  // documents compare regardless of key order

// Each test gets its own directory and phone. Member order matters: lib is built from dir, so dir
// must come first, and it is also destroyed last. The program is a local of each test and so ends
// before the simulator it talks to.
struct e2e : ::testing::Test {
    scratchDir dir;
    simDevice sim;
    std::string lib = (dir / "data" / "library").string();

    // Can be called before the program starts or while it runs, since create_directories accepts
    // an existing directory. The buyer goes into the store metadata, where the job's account comes
    // from.
    std::string package(const std::string& file, const std::string& bundle, const std::string& title,
                        const std::string& buyer) {
        fs::create_directories(lib);
        testing::ipaSpec s;
        s.bundleID = bundle;
        s.name = title;
        s.exe = "Exe";
        s.metadata = testing::storeMetadata(buyer);
        return testing::writeIPA(lib + "/" + file, s);
    }
    static json jobByID(const json& st, int64_t id) {
        for (auto& j : st["jobs"])
            if (j["id"] == id) return j;
        return nullptr;
    }
};

TEST_F(e2e, InstallsALibraryPackage) {
    std::string p = package("Bank_1_abcd1234.ipa", "ru.e2e.bank", "Е2Е Банк", "olga.smirnova@example.com");
    // Slows the phone down so that polling every 5 ms can see each stage.
    sim.set(json{{"install_delay_ms", 40}, {"request_delay_ms", 20}});
    // The variable points the program at the simulator's socket instead of the system's usbmuxd.
    velmoraProcess proc(dir.path().string(), {"USBMUXD_SOCKET_ADDRESS=" + sim.socketPath()});

    json st0 = proc.state();
    ASSERT_TRUE(st0["files"].is_array());
    EXPECT_EQ(st0["files"][0]["bundle"], "ru.e2e.bank");

    auto r = proc.api("/api/install", json{{"path", p}}.dump());
    ASSERT_EQ(json::parse(r.body), (json{{"ok", true}})) << r.body;
    // A second package sent while the first installs waits for it in "queued".
    std::string p2 = package("Second_2_abcd1234.ipa", "ru.e2e.second", "Second", "olga.smirnova@example.com");
    r = proc.api("/api/install-many", json{{"paths", {p2}}}.dump());
    ASSERT_EQ(json::parse(r.body), (json{{"ok", true}, {"count", 1}})) << r.body;

    std::vector<std::string> stages[2];
    json last[2];
    // At most 6000 rounds with 5 ms pauses, so about 30 s plus the requests themselves; a job that
    // hangs then fails the checks below.
    for (int i = 0; i < 6000; i++) {
        json st = proc.state();
        ASSERT_EQ(st["jobs"].size(), 2u);
        for (int k : {0, 1}) {
            last[k] = st["jobs"][k];
            std::string stage = last[k]["stage"];
            // A stage is added only when it differs from the last one, so repeated polls count
            // once, while a step back to an earlier stage would show as an extra entry.
            if (stages[k].empty() || stages[k].back() != stage) stages[k].push_back(stage);
        }
        // The second job was queued behind the first and is expected to end last, so only its flag
        // is watched.
        if (last[1]["done"] == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::string> all = {"queued", "connect", "upload", "install", "done"};
    EXPECT_EQ(stages[1], all);
    // The first one may have left "queued" before the first poll.
    ASSERT_FALSE(stages[0].empty());
    if (stages[0][0] == "queued") stages[0].erase(stages[0].begin());
    EXPECT_EQ(stages[0], std::vector<std::string>(all.begin() + 1, all.end()));
    for (auto& j : last) {
        EXPECT_EQ(j["kind"], "install");
        EXPECT_EQ(j["pct"], 100);
        EXPECT_FALSE(j.contains("error")) << j.dump();
        // The state must hold the masked form of the buyer's address, not the address itself.
        EXPECT_EQ(j["account"], maskEmail("olga.smirnova@example.com"));
    }
    EXPECT_EQ(last[0]["title"], "Е2Е Банк");
    EXPECT_EQ(last[0]["file"], p);
    EXPECT_EQ(last[1]["title"], "Second");
    // Counted from the phone's own record, so both "done" stages are backed by an install that
    // really happened.
    EXPECT_EQ(sim.events("install", "installed").size(), 2u);

    // The watcher looks at the phone again after an install: the app is listed.
    json installed;
    for (int i = 0; i < 300; i++) {
        installed = proc.state()["installed"];
        // Waits for the second app, because a list read after only the first install could contain
        // the bank alone.
        if (installed.is_object() && installed.contains("ru.e2e.second")) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(installed.is_object()) << installed.dump();
    EXPECT_TRUE(installed.contains("ru.e2e.bank")) << installed.dump();
    EXPECT_TRUE(installed.contains("ru.e2e.second")) << installed.dump();
}

TEST_F(e2e, ThePhoneItsRoomAndAPackageTooNewForIt) {
    fs::create_directories(lib);
    testing::ipaSpec s;
    s.bundleID = "ru.e2e.new";
    s.name = "New";
    s.exe = "Exe";
    s.metadata = testing::storeMetadata("a@example.com", 6446000001);
    // Above the phone's 17.5 set below; compareVersions("17.5", "18.0") gives -1, which makes the
    // package too new.
    s.extraInfo["MinimumOSVersion"] = "18.0";
    std::string p = testing::writeIPA(lib + "/New_1_abcd1234.ipa", s);
    sim.set(json{{"values", {{"ProductVersion", "17.5"}, {"ProductType", "iPhone15,2"}}}, {"free_bytes", 7000000000}});
    velmoraProcess proc(dir.path().string(), {"USBMUXD_SOCKET_ADDRESS=" + sim.socketPath()});
    json dev;
    // dev starts as null, for which contains returns false, so the loop runs at least once. It
    // goes on until the free space is known, for up to 600 pauses of 10 ms.
    for (int i = 0; i < 600 && !dev.contains("free"); i++) {
        dev = proc.state()["device"];
        if (!dev.contains("free")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(dev.value("modelName", ""), "iPhone 14 Pro") << dev.dump();
    EXPECT_EQ(dev.value("free", int64_t{0}), int64_t{7000000000}) << dev.dump();

    ASSERT_EQ(json::parse(proc.api("/api/install", json{{"path", p}}.dump()).body), (json{{"ok", true}}));
    json j;
    for (int i = 0; i < 2000; i++) {
        j = proc.state()["jobs"][0];
        if (j["done"] == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(j.value("error", ""),
              "Этой версии приложения нужна iOS 18.0 или новее, а на iPhone iOS 17.5. Обновите iPhone или установите "
              "более старую версию приложения.");
    // need comes from the package and have from the phone. The identifier given to storeMetadata
    // as a number appears here as a string.
    EXPECT_EQ(j["tooNew"], (json{{"need", "18.0"}, {"have", "17.5"}, {"appId", "6446000001"}, {"bundleId", "ru.e2e.new"}}));
    // No file was opened on the phone, so the refusal came before the upload.
    EXPECT_TRUE(sim.events("afc", "open").empty());
}

TEST_F(e2e, RefusalsOfBothRoutes) {
    std::string p = package("A_1_abcd1234.ipa", "ru.a", "A", "a@example.com");
    velmoraProcess proc(dir.path().string(), {"USBMUXD_SOCKET_ADDRESS=" + sim.socketPath()});
    // A file missing from the library and a path outside it get the same answer.
    json notFound = {{"ok", false}, {"error", "Файл не найден в папке загрузок"}};

    // An object without a path and a body that is no object are both malformed requests, answered
    // with status 400 and not with the "not found" text.
    EXPECT_EQ(proc.api("/api/install", "{}").status, 400);
    EXPECT_EQ(proc.api("/api/install", "[1]").status, 400);
    EXPECT_EQ(json::parse(proc.api("/api/install", json{{"path", lib + "/missing.ipa"}}.dump()).body), notFound);
    EXPECT_EQ(json::parse(proc.api("/api/install", json{{"path", "/etc/passwd"}}.dump()).body), notFound);
    // Both ends of the list size are refused: 101 paths, though each is valid, and none.
    EXPECT_EQ(proc.api("/api/install-many", json{{"paths", std::vector<std::string>(101, p)}}.dump()).status, 400);
    EXPECT_EQ(proc.api("/api/install-many", json{{"paths", json::array()}}.dump()).status, 400);
    // One path outside the library refuses the whole list; p is valid, but no job is started for
    // it either.
    EXPECT_EQ(json::parse(proc.api("/api/install-many", json{{"paths", {p, "/tmp/x.ipa"}}}.dump()).body), notFound);
    // The path is valid, so the 403 is about the request itself: raw() is given only the content
    // type header.
    EXPECT_EQ(proc.raw("POST", "/api/install", {"Content-Type: application/json"}, json{{"path", p}}.dump()).status,
              403);
    EXPECT_TRUE(proc.state()["jobs"].empty());
}

TEST_F(e2e, GoodbyeCancelsQueuedInstalls) {
    std::string p1 = package("One_1_abcd1234.ipa", "ru.one", "One", "a@example.com");
    std::string p2 = package("Two_2_abcd1234.ipa", "ru.two", "Two", "a@example.com");
    std::string p3 = package("Three_3_abcd1234.ipa", "ru.three", "Three", "a@example.com");
    // Keeps the first job in "install" long enough for the polling below to meet the moment it
    // needs.
    sim.set(json{{"install_delay_ms", 120}});
    velmoraProcess proc(dir.path().string(), {"USBMUXD_SOCKET_ADDRESS=" + sim.socketPath()});
    proc.api("/api/ping");

    auto r = proc.api("/api/install-many", json{{"paths", {p1, p2, p3}}}.dump());
    ASSERT_EQ(json::parse(r.body), (json{{"ok", true}, {"count", 3}})) << r.body;
    // The first installs while the second uploads; the third waits its turn.
    json st;
    bool reached = false;
    for (int i = 0; i < 2000 && !reached; i++) {
        st = proc.state();
        // Both conditions and the later check of the third job use the same document, so the three
        // stages belong to one moment.
        reached = st["jobs"][0]["stage"] == "install" && st["jobs"][1]["stage"] != "queued";
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(reached) << st.dump();
    ASSERT_EQ(st["jobs"][2]["stage"], "queued") << st.dump();
    ASSERT_EQ(proc.raw("POST", "/bye?t=" + proc.token()).status, 204);

    // The started installs finish; the queued one ends without touching the phone.
    for (int i = 0; i < 2000; i++) {
        st = proc.state();
        // An empty job list would also end this loop, which is why the count of three is asserted
        // afterwards.
        bool all = true;
        for (auto& j : st["jobs"]) all = all && j["done"] == true;
        if (all) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(st["jobs"].size(), 3u);
    for (int i : {0, 1}) {
        EXPECT_EQ(st["jobs"][i]["stage"], "done") << i;
        // A job that ran to its end has no "canceled" key at all, rather than one set to false.
        EXPECT_FALSE(st["jobs"][i].contains("canceled")) << i;
    }
    EXPECT_EQ(st["jobs"][2]["done"], true);
    EXPECT_EQ(st["jobs"][2]["canceled"], true);
    EXPECT_EQ(st["jobs"][2]["stage"], "canceled");
    // Only two packages reached the phone's installer, so the third was stopped while still
    // queued.
    EXPECT_EQ(sim.events("install", "package").size(), 2u);
    // With the install over, the goodbye ends the program.
    EXPECT_EQ(proc.waitExit(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace velmora
