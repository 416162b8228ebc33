// Sign-in, profiles, purchases and downloads through the real binary, with the
// ipatool stand-in on its PATH.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "account/names.h"
#include "base/strings.h"
#include "support/child_watch.h"
#include "support/fake_ipatool.h"
#include "support/fake_secret_tool.h"
#include "support/velmora_process.h"
#include "support/zipbuild.h"

using namespace velmora::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// No profile's folder left: the "profiles" folder is empty or was never made.
bool noProfileFolders(const std::string& dataDir) {
    std::error_code ec;
    auto dir = dataDir + "/profiles";
    return !std::filesystem::exists(dir, ec) || std::filesystem::is_empty(dir, ec);
}

const std::string password = "Pw-never-shown-9";
const std::string email = "ivan.petrov@example.com";

// The stand-in's environment, and no desktop keyring: keys stay in the scratch home.
std::vector<std::string> envFor(const fakeIpatool& f) {
    auto env = f.env();
    env.push_back("DBUS_SESSION_BUS_ADDRESS=");
    return env;
}

struct harness {
    scratchDir dir;
    fakeIpatool fake{dir.path().string()};
    std::unique_ptr<velmoraProcess> v;

    explicit harness(const json& scenario, const std::vector<std::string>& extraEnv = {}) {
        fake.scenario(scenario);
        auto env = envFor(fake);
        env.insert(env.end(), extraEnv.begin(), extraEnv.end());
        v = std::make_unique<velmoraProcess>(dir.path().string(), env);
        v->waitState([](const json& s) { return s["account"]["known"] == true && s["ipatool"]["ready"] == true; });
    }

    json waitLogin(const std::string& phase) {
        return v->waitState([&](const json& s) { return s["login"]["phase"] == phase; });
    }
    json signIn(const std::string& mail, const std::string& pw = password) { return v->signIn(mail, pw); }
    json job(int64_t id) {
        auto s = v->state();
        for (auto& j : s["jobs"])
            if (j["id"] == id) return j;
        return json();
    }
    std::string readData(const std::string& name) {
        std::ifstream in(v->dataDir() + "/" + name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Nothing we write or serve may hold the password.
    void expectNoPassword() {
        EXPECT_EQ(readData("velmora.log").find(password), std::string::npos);
        EXPECT_EQ(v->state().dump().find(password), std::string::npos);
        EXPECT_EQ(readData("profiles.json").find(password), std::string::npos);
    }
    std::vector<std::string> incoming() {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(v->dataDir() + "/library/incoming", ec))
            names.push_back(e.path().filename().string());
        return names;
    }
};

json scenario(json extra = json::object()) {
    json s = {{"password", password}, {"email", email}, {"name", "Ivan  Petrov"}};
    s.update(extra);
    return s;
}

}  // namespace

TEST(AccountBinary, SignInWithoutCode) {
    harness h(scenario());
    auto s = h.v->state();
    EXPECT_EQ(s["account"]["loggedIn"], false);
    h.signIn("  " + email + " ");
    s = h.v->state();
    EXPECT_EQ(s["account"]["loggedIn"], true);
    EXPECT_EQ(s["account"]["info"], json({{"name", "I. P."}, {"email", "iv***@example.com"}}));
    ASSERT_EQ(s["profiles"]["list"].size(), 1u);
    auto p = s["profiles"]["list"][0];
    EXPECT_EQ(p["email"], "iv***@example.com");
    EXPECT_EQ(s["profiles"]["active"], p["id"]);
    // The saved list keeps the real address, privately.
    auto saved = json::parse(h.readData("profiles.json"));
    EXPECT_EQ(saved["list"][0]["email"], email);
    struct stat st{};
    ASSERT_EQ(::stat((h.v->dataDir() + "/profiles.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((h.v->dataDir() + "/profiles/" + p["id"].get<std::string>()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // ipatool got the e-mail trimmed, and the password and the keyring
    // passphrase at its prompts on a terminal, not as arguments.
    auto logins = h.fake.callsOf("auth login");
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0]["argv"], json({"auth", "login", "--email", email, "--format", "json"}));
    EXPECT_EQ(logins[0]["stdinTTY"], true);
    std::string home = h.v->dataDir() + "/profiles/" + p["id"].get<std::string>();
    EXPECT_EQ(logins[0]["prompts"], json({"enter password:", "enter passphrase to unlock \"" + home +
                                                                  "/.ipatool\" (this is separate from your Apple ID password): "}));
    h.expectNoPassword();
}

TEST(AccountBinary, WrongPasswordLeavesNothing) {
    harness h(scenario());
    ASSERT_EQ(h.v->call("/api/login", {{"email", email}, {"password", "wrong-password"}})["ok"], true);
    auto s = h.waitLogin("error");
    EXPECT_EQ(s["login"]["message"], "Неверная почта или пароль Apple ID. Проверьте их и попробуйте снова.");
    EXPECT_EQ(s["profiles"]["list"].size(), 0u);
    EXPECT_TRUE(noProfileFolders(h.v->dataDir()));
    // Input checks before ipatool runs.
    struct {
        json body;
        std::string error;
    } refusals[] = {
        {{{"email", email}}, "Введите почту и пароль"},
        {{{"code", "123456"}}, "Введите почту и пароль"},
        {{{"email", email}, {"password", "x"}, {"code", "12345"}}, "Код — 6 цифр"},
        {{{"email", email}, {"password", "x"}, {"code", "123 456"}}, "Код — 6 цифр"},
    };
    for (auto& r : refusals) EXPECT_EQ(h.v->call("/api/login", r.body), json({{"ok", false}, {"error", r.error}}));
    EXPECT_EQ(h.v->api("/api/login", "{nope").status, 400);
    EXPECT_EQ(h.fake.callsOf("auth login").size(), 1u);
}

TEST(AccountBinary, TwoFactorCodeAndAttempts) {
    harness h(scenario({{"code", "123456"}}));
    ASSERT_EQ(h.v->call("/api/login", {{"email", email}, {"password", password}})["ok"], true);
    auto s = h.waitLogin("need_code");
    EXPECT_FALSE(s["login"].contains("message"));
    // ipatool waits at its prompt meanwhile.
    auto waiting = h.fake.callsOf("auth login");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_FALSE(waiting[0].contains("ended"));
    // Three wrong codes end the sign-in: the first goes to the waiting ipatool,
    // each later one to a new run that types it at the prompt.
    for (int i = 1; i <= 3; i++) {
        ASSERT_EQ(h.v->call("/api/login", {{"code", "00000" + std::to_string(i)}})["ok"], true);
        s = h.v->waitState([&](const json& st) {
            auto calls = h.fake.callsOf("auth login");
            return st["login"]["phase"] != "working" && calls.size() == size_t(i) && calls.back().contains("ended");
        });
        // Apple refuses a wrong code in the words of a wrong password; after a
        // code it is the code that is asked for again.
        EXPECT_EQ(s["login"]["phase"], i < 3 ? "need_code" : "error");
        EXPECT_EQ(s["login"]["message"],
                  "Код не подошёл. Проверьте его и введите ещё раз. Если Apple прислала новый код, введите новый.");
    }
    // The stored password is gone: a code alone is not enough any more.
    EXPECT_EQ(h.v->call("/api/login", {{"code", "123456"}})["error"], "Введите почту и пароль");
    EXPECT_TRUE(noProfileFolders(h.v->dataDir()));

    // Again, with the right code: the ipatool that asked for it gets it and signs in.
    ASSERT_EQ(h.v->call("/api/login", {{"email", email}, {"password", password}})["ok"], true);
    h.waitLogin("need_code");
    ASSERT_EQ(h.v->call("/api/login", {{"code", " 123456 "}})["ok"], true);
    s = h.v->waitState([](const json& st) { return st["logins"] == 1; });
    EXPECT_EQ(s["login"]["phase"], "idle");
    EXPECT_EQ(s["account"]["loggedIn"], true);
    auto last = h.fake.callsOf("auth login").back();
    EXPECT_EQ(last["argv"], json({"auth", "login", "--email", email, "--format", "json"}));
    ASSERT_EQ(last["prompts"].size(), 3u);
    EXPECT_EQ(last["prompts"][1], "enter 2FA code:");
    EXPECT_EQ(h.fake.callsOf("auth login").size(), 4u);

    // A code that comes after ipatool stopped waiting starts a new run, which
    // gets the code at its prompt.
    h.fake.scenario(scenario({{"code", "654321"}, {"email", "second@example.com"}}));
    ASSERT_EQ(h.v->call("/api/login", {{"email", "second@example.com"}, {"password", password}})["ok"], true);
    h.waitLogin("need_code");
    ASSERT_EQ(h.v->call("/api/login", {{"code", "111111"}})["ok"], true);
    s = h.v->waitState([](const json& st) { return st["login"].contains("message"); });
    ASSERT_EQ(h.v->call("/api/login", {{"code", "654321"}})["ok"], true);
    s = h.v->waitState([](const json& st) { return st["logins"] == 2; });
    EXPECT_EQ(s["account"]["info"]["email"], "se***@example.com");
    h.expectNoPassword();
}

TEST(AccountBinary, NoSecretOnAnyCommandLine) {
    json apps = json::array({{{"ID", 42}, {"BundleID", "com.example.a"}, {"name", "A"}, {"version", "1.0"}}});
    harness h(scenario({{"code", "123456"},
                        {"apps", apps},
                        {"listPurchases", true},
                        {"download", {{"size", 200000}, {"chunks", 10}, {"delay", 0.1}}}}));
    commandLineWatch watch(h.v->pid());
    // Sign-in with a two-factor code, a purchase list, a download.
    ASSERT_EQ(h.v->call("/api/login", {{"email", email}, {"password", password}})["ok"], true);
    h.waitLogin("need_code");
    ASSERT_EQ(h.v->call("/api/login", {{"code", "123456"}})["ok"], true);
    h.v->waitState([](const json& st) { return st["logins"] == 1; });
    std::string id = h.v->state()["profiles"]["active"];
    auto list = h.v->call("/api/purchases", {{"profile", id}});
    ASSERT_EQ(list["ok"], true) << list.dump();
    ASSERT_EQ(h.v->call("/api/download", {{"id", 42}, {"name", "A"}})["ok"], true);
    auto s = h.v->waitState([](const json& st) { return !st["jobs"].empty() && st["jobs"].back()["done"] == true; });
    EXPECT_EQ(s["jobs"].back()["stage"], "done") << s["jobs"].back().dump();

    // The keyring passphrase, as the stand-in stored it.
    auto acc = json::parse(std::ifstream(h.v->dataDir() + "/profiles/" + id + "/.ipatool/account.json"));
    std::string passphrase = acc["passphrase"];
    ASSERT_GE(passphrase.size(), 32u);
    auto seen = watch.lines();
    bool sawIpatool = false;
    for (auto& line : seen) {
        sawIpatool = sawIpatool || line.find("fake_ipatool") != std::string::npos;
        for (auto& secret : {password, passphrase, std::string("123456")})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
    EXPECT_TRUE(sawIpatool) << "the watch saw no ipatool run";
    // Each run recorded its own command line, and had a terminal for the prompts.
    auto calls = h.fake.calls();
    ASSERT_GE(calls.size(), 3u);
    for (auto& c : calls) {
        // The probes of what the tool can do ("--help", "--version") type nothing.
        if (c["argv"].size() > 1) {
            EXPECT_EQ(c["stdinTTY"], true) << c["argv"].dump();
        }
        std::string cmdline = c["cmdline"].dump();
        for (auto& secret : {password, passphrase, std::string("123456")})
            EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
    }
    for (auto& cmd : {"auth login", "list-purchases", "download"}) EXPECT_FALSE(h.fake.callsOf(cmd).empty()) << cmd;
    EXPECT_EQ(h.fake.callsOf("download").back()["prompts"].size(), 1u);
}

TEST(AccountBinary, CancelSignIn) {
    harness h(scenario({{"sleep", 30}}));
    ASSERT_EQ(h.v->call("/api/login", {{"email", email}, {"password", password}})["ok"], true);
    h.waitLogin("working");
    EXPECT_EQ(h.v->call("/api/login", {{"email", email}, {"password", password}})["error"], "Вход уже выполняется");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(h.v->call("/api/login/cancel")["ok"], true);
    auto s = h.waitLogin("idle");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_EQ(s["profiles"]["list"].size(), 0u);
    EXPECT_EQ(s["account"]["loggedIn"], false);
    // The folder the run was given goes with it.
    for (int i = 0; i < 50 && !noProfileFolders(h.v->dataDir()); i++) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(noProfileFolders(h.v->dataDir()));

    // Cancelling while a code is awaited forgets the password.
    h.fake.scenario(scenario({{"code", "123456"}}));
    ASSERT_EQ(h.v->call("/api/login", {{"email", email}, {"password", password}})["ok"], true);
    h.waitLogin("need_code");
    EXPECT_EQ(h.v->call("/api/login/cancel")["ok"], true);
    EXPECT_EQ(h.v->state()["login"]["phase"], "idle");
    EXPECT_EQ(h.v->call("/api/login", {{"code", "123456"}})["error"], "Введите почту и пароль");
}

TEST(AccountBinary, RenameSwitchDelete) {
    harness h(scenario());
    h.signIn(email);
    std::string first = h.v->state()["profiles"]["active"];
    h.fake.scenario(scenario({{"email", "olga@example.org"}, {"name", "Olga"}}));
    h.signIn("olga@example.org");
    auto s = h.v->state();
    std::string second = s["profiles"]["active"];
    ASSERT_NE(first, second);
    EXPECT_EQ(s["account"]["info"]["email"], "ol***@example.org");

    std::string longLabel = "Рабочий аккаунт " + std::string(40, 'x');
    EXPECT_EQ(h.v->call("/api/profile/rename", {{"id", first}, {"label", longLabel}})["ok"], true);
    auto label = h.v->state()["profiles"]["list"][0]["label"].get<std::string>();
    EXPECT_EQ(velmora::codePoints(label), 40u);
    EXPECT_EQ(label, velmora::firstCodePoints(longLabel, 40));
    EXPECT_EQ(h.v->call("/api/profile/rename", {{"id", first}, {"label", "   "}})["ok"], true);
    EXPECT_FALSE(h.v->state()["profiles"]["list"][0].contains("label"));

    EXPECT_EQ(h.v->call("/api/profile/switch", {{"id", first}})["ok"], true);
    s = h.v->waitState([&](const json& st) { return st["profiles"]["active"] == first && st["account"]["known"] == true; });
    EXPECT_EQ(s["account"]["info"]["email"], "iv***@example.com");

    EXPECT_EQ(h.v->call("/api/profile/delete", {{"id", "nope"}}), json({{"ok", false}, {"error", "Профиль не найден"}}));
    EXPECT_EQ(h.v->api("/api/profile/delete", "[").status, 400);
    EXPECT_EQ(h.v->call("/api/profile/delete", {{"id", first}})["ok"], true);
    s = h.v->waitState([&](const json& st) { return st["profiles"]["active"] == second; });
    EXPECT_EQ(s["profiles"]["list"].size(), 1u);
    EXPECT_EQ(s["account"]["info"]["email"], "ol***@example.org");
    // A refresh of the deleted profile may still be running; what it writes goes too.
    std::string home = h.v->dataDir() + "/profiles/" + first;
    for (int i = 0; i < 500 && fs::exists(home); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(home));
    auto saved = json::parse(h.readData("profiles.json"));
    EXPECT_EQ(saved["active"], second);
    EXPECT_EQ(saved["list"].size(), 1u);
}

TEST(AccountBinary, AppleIDsThatWouldLookAlikeAreToldApart) {
    harness h(scenario());
    h.signIn(email);
    h.fake.scenario(scenario({{"email", "ivan.p@example.com"}, {"name", "Ivan Pavlov"}}));
    h.signIn("ivan.p@example.com");
    json s = h.v->state();
    std::set<std::string> shown;
    for (auto& p : s["profiles"]["list"]) shown.insert(p["email"].get<std::string>());
    EXPECT_EQ(shown, (std::set<std::string>{"ivan.pe***@example.com", "ivan.p***@example.com"}));
}

// ipatool makes the home of the profile it runs for. A run that waited its turn
// while the profile was deleted must not leave the home behind.
TEST(AccountBinary, DeletedWhileARunWaitsLeavesNoHome) {
    // A tool with a purchase list, so the list is an ipatool run that waits its turn.
    harness h(scenario({{"listPurchases", true}}));
    h.signIn(email);
    std::string first = h.v->state()["profiles"]["active"];
    json olga = scenario({{"email", "olga@example.org"}, {"name", "Olga"}, {"listPurchases", true}});
    h.fake.scenario(olga);
    h.signIn("olga@example.org");
    std::string second = h.v->state()["profiles"]["active"];
    std::string home = h.v->dataDir() + "/profiles/" + first;
    ASSERT_TRUE(fs::exists(home));

    // Runs now take a while: the account check holds ipatool, the first
    // profile's purchase list waits behind it, and the profile goes meanwhile.
    olga["sleep"] = 2;
    h.fake.scenario(olga);
    ASSERT_EQ(h.v->call("/api/profile/switch", {{"id", second}})["ok"], true);
    auto checking = [&] {
        for (auto& c : h.fake.callsOf("auth info"))
            if (!c.value("ended", false)) return true;
        return false;
    };
    // A loaded machine may start the check late; it then runs for two seconds.
    for (int i = 0; i < 1500 && !checking(); i++) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(checking());
    httpReply listed;
    std::thread t([&] { listed = h.v->api("/api/purchases", json{{"profile", first}}.dump()); });
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(h.v->call("/api/profile/delete", {{"id", first}})["ok"], true);
    t.join();
    EXPECT_EQ(json::parse(listed.body, nullptr, false), json({{"ok", false}, {"error", "Профиль не найден"}}));
    EXPECT_FALSE(fs::exists(home));
    EXPECT_EQ(h.v->state()["profiles"]["list"].size(), 1u);
}

TEST(AccountBinary, PurchasesPagingAndExpiredSession) {
    json apps = json::array();
    for (int i = 1; i <= 150; i++)
        apps.push_back({{"ID", i}, {"BundleID", "com.example.a" + std::to_string(i)}, {"name", "App " + std::to_string(i)},
                        {"version", "1.0"}, {"purchaseDate", "2020-01-01"}});
    harness h(scenario({{"apps", apps}, {"listPurchases", true}}));
    h.signIn(email);
    std::string id = h.v->state()["profiles"]["active"];
    struct {
        int page, limit;
        int wantPage;
        size_t count;
        std::string p, l;
    } cases[] = {
        {0, 500, 1, 100, "1", "100"},
        {2, 100, 2, 50, "2", "100"},
        {3, 20, 3, 20, "3", "20"},
    };
    for (auto& c : cases) {
        auto r = h.v->call("/api/purchases", {{"profile", id}, {"page", c.page}, {"limit", c.limit}});
        ASSERT_EQ(r["ok"], true) << r.dump();
        EXPECT_EQ(r["page"], c.wantPage);
        EXPECT_EQ(r["total"], 150);
        ASSERT_EQ(r["apps"].size(), c.count);
        EXPECT_EQ(r["apps"][0]["bundleID"], "com.example.a" + std::to_string((c.wantPage - 1) * std::stoi(c.l) + 1));
        auto argv = h.fake.callsOf("list-purchases").back()["argv"];
        EXPECT_EQ(argv[2], c.p);
        EXPECT_EQ(argv[4], c.l);
    }
    EXPECT_EQ(h.v->call("/api/purchases", {{"profile", "nope"}}), json({{"ok", false}, {"error", "Профиль не найден"}}));

    h.fake.scenario(scenario({{"apps", apps}, {"listPurchases", true}, {"expired", true}}));
    auto r = h.v->call("/api/purchases", {{"profile", id}});
    EXPECT_EQ(r, json({{"ok", false}, {"error", "Нужно войти в Apple ID заново."}}));
    EXPECT_EQ(h.v->state()["account"]["loggedIn"], false);
    EXPECT_EQ(h.v->state()["profiles"]["list"].size(), 1u);
}

TEST(AccountBinary, DownloadIntoLibrary) {
    harness h(scenario({{"download", {{"size", 300000}, {"chunks", 12}, {"delay", 0.25}}}}));
    EXPECT_EQ(h.v->call("/api/download", {{"id", 42}})["error"], "Сначала войдите в Apple ID");
    h.signIn(email);
    EXPECT_EQ(h.v->call("/api/download", {{"id", 0}})["error"], "Нужен числовой ID приложения");
    EXPECT_EQ(h.v->call("/api/download", {{"id", "42"}})["error"], "Нужен числовой ID приложения");

    ASSERT_EQ(h.v->call("/api/download", {{"id", 42}, {"name", " Банк: Онлайн 😀 "}})["ok"], true);
    EXPECT_EQ(h.v->call("/api/download", {{"id", 42}, {"name", "again"}})["error"], "Это приложение уже скачивается");
    // Progress from the files on disk while ipatool runs.
    auto s = h.v->waitState([](const json& st) {
        auto& j = st["jobs"].back();
        return j["stage"] == "download" && j["bytes"].get<int64_t>() > 0 && !j["done"].get<bool>();
    });
    auto j = s["jobs"].back();
    EXPECT_EQ(j["kind"], "download");
    EXPECT_EQ(j["title"], "Банк: Онлайн 😀");
    EXPECT_EQ(j["account"], "iv***@example.com");
    EXPECT_EQ(j["pct"], -1);
    EXPECT_LT(j["bytes"].get<int64_t>(), 300000);
    s = h.v->waitState([](const json& st) { return st["jobs"].back()["done"] == true; });
    j = s["jobs"].back();
    std::string want = h.v->dataDir() + "/library/Банк Онлайн_42_" + velmora::accountKey(email) + ".ipa";
    EXPECT_EQ(j["stage"], "done");
    EXPECT_EQ(j["pct"], 100);
    EXPECT_EQ(j["file"], want);
    EXPECT_EQ(j["bytes"], 300000);
    EXPECT_FALSE(j.contains("error"));
    EXPECT_EQ(fs::file_size(want), 300000u);
    EXPECT_TRUE(h.incoming().empty());
    EXPECT_EQ(s["downloaded"], json::array({42}));
    EXPECT_EQ(h.v->call("/api/download", {{"id", 42}})["error"],
              "Это приложение уже скачано с этого аккаунта. Оно в разделе «Скачанные приложения». Чтобы скачать "
              "заново, сначала удалите файл.");
    // The argument list ipatool saw.
    auto argv = h.fake.callsOf("download").back()["argv"];
    EXPECT_EQ(argv[1], "-i");
    EXPECT_EQ(argv[2], "42");
    EXPECT_EQ(argv[4], h.v->dataDir() + "/library/incoming/Банк Онлайн_42_" + velmora::accountKey(email) + ".ipa");
    fs::remove(want);
    EXPECT_EQ(h.v->state()["downloaded"], json::array());
}

// The page sends no name when it knows only the App ID: the task is "ID <n>"
// while it runs, then the package names the file and the task. A name that
// starts with "ID " is a name like any other.
TEST(AccountBinary, DownloadWithoutANameTakesThePackagesName) {
    harness h(scenario());
    ipaSpec spec;
    spec.name = "Сбер: Онлайн";
    std::string pkg = writeIPA((h.dir.path() / "deliver.ipa").string(), spec);
    h.fake.scenario(scenario({{"download", {{"ipa", pkg}, {"chunks", 4}, {"delay", 0.3}}}}));
    h.signIn(email);
    struct {
        json body;
        std::string running, done, file;
    } cases[] = {
        {{{"id", 42}}, "ID 42", "Сбер: Онлайн", "Сбер Онлайн_42_"},
        {{{"id", 43}, {"name", " "}}, "ID 43", "Сбер: Онлайн", "Сбер Онлайн_43_"},
        {{{"id", 44}, {"name", "ID Card"}}, "ID Card", "ID Card", "ID Card_44_"},
    };
    for (auto& c : cases) {
        ASSERT_EQ(h.v->call("/api/download", c.body)["ok"], true) << c.body;
        EXPECT_EQ(h.v->lastJob()["title"], c.running) << c.body;
        auto s = h.v->waitState([](const json& st) { return st["jobs"].back()["done"] == true; });
        auto j = s["jobs"].back();
        EXPECT_EQ(j["stage"], "done") << c.body;
        EXPECT_EQ(j["title"], c.done) << c.body;
        EXPECT_EQ(j["file"], h.v->dataDir() + "/library/" + c.file + velmora::accountKey(email) + ".ipa") << c.body;
    }
}

// Processes other than the program that were started with this stand-in's scenario (its
// ipatool runs), by their environment.
std::vector<std::string> ipatoolRuns(const fakeIpatool& fake, pid_t program) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto& e : fs::directory_iterator("/proc", ec)) {
        std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(program)) continue;
        std::ifstream in(e.path() / "environ");
        std::string env((std::istreambuf_iterator<char>(in)), {});
        if (env.find(fake.scenarioPath) != std::string::npos) found.push_back(pid);
    }
    return found;
}

TEST(AccountBinary, ASessionsEndQuitsInOrderAndNoIpatoolRunOutlivesIt) {
    for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sig);
        harness h(scenario({{"download", {{"size", 100000}, {"chunks", 100}, {"delay", 0.2}}}}));
        h.signIn(email);
        ASSERT_EQ(h.v->call("/api/download", {{"id", 7}, {"name", "Slow"}})["ok"], true);
        h.v->waitState([](const json& st) { return st["jobs"].back()["bytes"].get<int64_t>() > 0; });
        ASSERT_FALSE(ipatoolRuns(h.fake, h.v->pid()).empty()) << "the download's ipatool runs";
        ::kill(h.v->pid(), sig);
        EXPECT_EQ(h.v->waitExit(15s), 0);
        // The killed run's group is gone with the program.
        for (int i = 0; i < 50 && !ipatoolRuns(h.fake, h.v->pid()).empty(); i++) std::this_thread::sleep_for(100ms);
        auto left = ipatoolRuns(h.fake, h.v->pid());
        EXPECT_TRUE(left.empty()) << "still running: " << left.front();
        EXPECT_NE(h.readData("velmora.log").find("quit: signal " + std::to_string(sig)), std::string::npos);
    }
}

TEST(AccountBinary, CancelDownloadAndExpiredSession) {
    harness h(scenario({{"download", {{"size", 100000}, {"chunks", 100}, {"delay", 0.2}}}}));
    h.signIn(email);
    ASSERT_EQ(h.v->call("/api/download", {{"id", 7}, {"name", "Slow"}})["ok"], true);
    h.v->waitState([](const json& st) { return st["jobs"].back()["bytes"].get<int64_t>() > 0; });
    EXPECT_FALSE(h.incoming().empty());
    std::string profileID = h.v->state()["profiles"]["active"];
    EXPECT_EQ(h.v->call("/api/profile/delete", {{"id", profileID}})["error"],
              "Дождитесь окончания скачивания с этого аккаунта");
    int64_t id = h.v->lastJob()["id"];
    EXPECT_EQ(h.v->call("/api/jobs/cancel", {{"id", id}})["ok"], true);
    auto j = h.job(id);
    EXPECT_EQ(j["stage"], "canceled");
    EXPECT_EQ(j["canceled"], true);
    // Whatever ipatool left behind goes.
    for (int i = 0; i < 100 && !h.incoming().empty(); i++) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(h.incoming().empty());
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(h.incoming().empty());
    EXPECT_EQ(h.job(id)["stage"], "canceled");

    // An expired sign-in fails the download and signs the account out.
    h.fake.scenario(scenario({{"expired", true}}));
    ASSERT_EQ(h.v->call("/api/download", {{"id", 8}, {"name", "Other"}})["ok"], true);
    auto s = h.v->waitState([](const json& st) { return st["jobs"].back()["done"] == true; });
    EXPECT_EQ(s["jobs"].back()["error"], "Нужно войти в Apple ID заново.");
    EXPECT_EQ(s["account"]["loggedIn"], false);
    EXPECT_TRUE(h.incoming().empty());
    h.expectNoPassword();
}

TEST(AccountBinary, OneAccountLayoutMovesIntoProfiles) {
    scratchDir dir;
    fs::create_directories(dir / "data" / "ipatool-home" / ".ipatool");
    std::ofstream(dir / "data" / "ipatool-home" / ".ipatool" / "cookies") << "[]";
    fakeIpatool fake(dir.path().string());
    fake.scenario(scenario());
    velmoraProcess v(dir.path().string(), envFor(fake));
    // The moved profile never completed a sign-in here, and ipatool does not
    // know it: it is removed again.
    json s = v.waitState([](const json& s) { return s["account"]["known"] == true; });
    EXPECT_EQ(s["profiles"]["list"].size(), 0u);
    EXPECT_EQ(s["profiles"]["active"], "");
    EXPECT_FALSE(fs::exists(dir / "data" / "ipatool-home"));
    auto infos = fake.callsOf("auth info");
    ASSERT_EQ(infos.size(), 1u);
    std::string home = infos[0]["cwd"];
    EXPECT_EQ(fs::path(home).parent_path().filename(), "profiles");
    EXPECT_FALSE(fs::exists(home));
}

TEST(AccountBinary, SameAppleIDKeepsOneProfile) {
    harness h(scenario());
    h.signIn(email);
    std::string first = h.v->state()["profiles"]["active"];
    ASSERT_EQ(h.v->call("/api/profile/rename", {{"id", first}, {"label", "Work"}})["ok"], true);
    // Typed in another letter case: the same profile and folder.
    h.signIn("IVAN.Petrov@Example.com");
    auto s = h.v->state();
    ASSERT_EQ(s["profiles"]["list"].size(), 1u);
    EXPECT_EQ(s["profiles"]["active"], first);
    // Typed differently, but ipatool reports the saved Apple ID: the older
    // profile gives way and hands over its label.
    h.signIn("alias@example.com");
    s = h.v->state();
    ASSERT_EQ(s["profiles"]["list"].size(), 1u);
    EXPECT_NE(s["profiles"]["active"], first);
    EXPECT_EQ(s["profiles"]["list"][0]["label"], "Work");
    EXPECT_FALSE(fs::exists(h.v->dataDir() + "/profiles/" + first));
}

TEST(AccountBinary, SignInSurvivesAKeyStoreThatDoesNotAnswer) {
    scratchDir dir;
    fakeIpatool fake(dir.path().string());
    fake.scenario(scenario());
    fakeSecretTool store((dir / "secrets").string());
    // The stand-in's environment with the Secret Service stand-in in front on PATH.
    auto env = fake.env();
    std::string path;
    for (auto& e : env)
        if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
    std::erase_if(env, [](const std::string& e) { return e.rfind("PATH=", 0) == 0; });
    for (auto& e : store.env(path)) env.push_back(e);
    auto known = [](velmoraProcess& v) { return v.waitState([](const json& s) { return s["account"]["known"] == true; }); };

    // Up: sign in; the session key goes to the service.
    std::string home, sealed;
    {
        velmoraProcess v(dir.path().string(), env);
        known(v);
        json s = v.signIn(email, password);
        ASSERT_EQ(s["account"]["loggedIn"], true);
        home = v.dataDir() + "/profiles/" + s["profiles"]["active"].get<std::string>();
        ASSERT_TRUE(fs::exists(home + "/.ipatool/account.json"));
        std::ifstream in(v.dataDir() + "/keychain.key");
        sealed.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(store.items(), "{}");

    // Down for a whole run: the sign-in stays unknown, nothing is deleted or replaced.
    store.mode("down");
    {
        velmoraProcess v(dir.path().string(), env);
        std::string log;
        for (int i = 0; i < 300 && log.find("secret store did not answer") == std::string::npos; i++) {
            std::this_thread::sleep_for(100ms);
            std::ifstream in(v.dataDir() + "/velmora.log");
            log.assign(std::istreambuf_iterator<char>(in), {});
        }
        EXPECT_NE(log.find("secret store did not answer"), std::string::npos) << log;
        auto s = v.state();
        EXPECT_EQ(s["account"]["known"], false);
        EXPECT_EQ(s["profiles"]["list"].size(), 1u);
        EXPECT_TRUE(fs::exists(home + "/.ipatool/account.json"));
        std::ifstream in(v.dataDir() + "/keychain.key");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), sealed);
    }
    EXPECT_TRUE(fs::exists(home + "/.ipatool/account.json"));

    // Up again: still signed in, with the same key.
    store.mode("up");
    {
        velmoraProcess v(dir.path().string(), env);
        auto s = known(v);
        EXPECT_EQ(s["account"]["loggedIn"], true) << s.dump();
        EXPECT_EQ(s["account"]["info"]["email"], "iv***@example.com");
        std::ifstream in(v.dataDir() + "/keychain.key");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), sealed);
    }
}

// A store that says nothing: each sign-in step has a time limit (shortened
// here), after which the user hears of the network and no folder is left.
TEST(AccountBinary, SignInStepTimeLimit) {
    harness h(scenario({{"sleep", 30}}), {"VELMORA_TEST_SIGNIN_STEP=1.5"});
    ASSERT_EQ(h.v->call("/api/login", {{"email", email}, {"password", password}})["ok"], true);
    auto t0 = std::chrono::steady_clock::now();
    auto s = h.waitLogin("error");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
    EXPECT_EQ(s["login"]["message"],
              "Apple не ответила за 2 минуты. Проверьте интернет; VPN или прокси тоже могут мешать. Попробуйте войти "
              "ещё раз.");
    for (int i = 0; i < 50 && !noProfileFolders(h.v->dataDir()); i++) std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(noProfileFolders(h.v->dataDir()));

    // The wait for the user's code is not such a step.
    h.fake.scenario(scenario({{"code", "123456"}}));
    ASSERT_EQ(h.v->call("/api/login", {{"email", email}, {"password", password}})["ok"], true);
    h.waitLogin("need_code");
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(h.v->state()["login"]["phase"], "need_code");
    ASSERT_EQ(h.v->call("/api/login", {{"code", "123456"}})["ok"], true);
    s = h.v->waitState([](const json& st) { return st["logins"] == 1; });
    EXPECT_EQ(s["account"]["loggedIn"], true);
}

// What ipatool prints after its progress bar reaches the user as a sentence;
// anything the program does not know becomes a plain one (the text goes to the log).
TEST(AccountBinary, DownloadErrorsAfterTheProgressBar) {
    harness h(scenario());
    h.signIn(email);
    struct {
        std::string ipatoolSays, user;
    } cases[] = {
        {"license is required",
         "Этого приложения нет на этом Apple ID. Приложения, удалённые из App Store, купить заново нельзя: попробуйте "
         "другой Apple ID."},
        {"failed to download file: Get \"https://iosapps-ssl.itunes.apple.com/x.ipa\": dial tcp 17.0.0.1:443: "
         "connect: connection refused",
         "Нет стабильной связи с серверами Apple. Чаще всего мешает VPN или прокси — отключите их и повторите."},
        {"gzip: invalid header \u00ab\u00bb",
         "ipatool завершился с ошибкой, которую программа не знает. Подробности записаны в журнал программы. "
         "Попробуйте ещё раз позже."},
        {"failed to get account: password token is expired", "Нужно войти в Apple ID заново."},
    };
    int64_t appID = 100;
    for (auto& c : cases) {
        h.fake.scenario(scenario({{"download", {{"size", 4000}, {"chunks", 4}, {"error", c.ipatoolSays}, {"errorAfter", 1}}}}));
        ASSERT_EQ(h.v->call("/api/download", {{"id", ++appID}, {"name", "X"}})["ok"], true) << c.ipatoolSays;
        auto s = h.v->waitState([](const json& st) { return st["jobs"].back()["done"] == true; });
        EXPECT_EQ(s["jobs"].back()["error"], c.user) << c.ipatoolSays;
        // What the page sends back to the same route to try again.
        EXPECT_EQ(s["jobs"].back()["retry"],
                  json({{"route", "download"}, {"body", {{"id", appID}, {"name", "X"}, {"install", false}}}}));
    }
    EXPECT_NE(h.readData("velmora.log").find("gzip: invalid header"), std::string::npos);
    EXPECT_EQ(h.v->state()["account"]["loggedIn"], false);  // the last one lost the sign-in
}

// ipatool has no purchase list: the tab gets what the program knows, here a
// package downloaded with this Apple ID, and the answer says it is not Apple's history.
TEST(AccountBinary, PurchasesWithoutAListCommand) {
    harness h(scenario({{"download", {{"size", 3000}, {"chunks", 2}}}}));
    EXPECT_EQ(h.v->state()["ipatool"]["listPurchases"], false);
    h.signIn(email);
    std::string id = h.v->state()["profiles"]["active"];
    auto r = h.v->call("/api/purchases", {{"profile", id}});
    EXPECT_EQ(r, json({{"ok", true}, {"apps", json::array()}, {"total", 0}, {"page", 1}, {"history", false}}));
    ASSERT_EQ(h.v->call("/api/download", {{"id", 42}, {"name", "Банк"}})["ok"], true);
    h.v->waitState([](const json& st) { return st["jobs"].back()["done"] == true; });
    r = h.v->call("/api/purchases", {{"profile", id}});
    EXPECT_EQ(r["history"], false);
    EXPECT_EQ(r["total"], 1);
    ASSERT_EQ(r["apps"].size(), 1u);
    EXPECT_EQ(r["apps"][0]["id"], 42);
    EXPECT_EQ(h.v->call("/api/purchases", {{"profile", id}, {"page", 2}})["apps"], json::array());
    EXPECT_TRUE(h.fake.callsOf("list-purchases").empty());
}

// An ipatool older than 2.2.0 (no list-versions) is named in the state, the
// components are not ready, and no ownership check runs with it.
TEST(AccountBinary, OldIpatoolIsNamed) {
    harness h(scenario({{"version", "ipatool version 2.1.6"}}));
    auto s = h.v->state();
    EXPECT_EQ(s["ipatool"]["version"], "2.1.6");
    EXPECT_EQ(s["ipatool"]["old"], true);
    EXPECT_EQ(s["setup"]["ipatoolOld"], true);
    EXPECT_EQ(s["setup"]["ok"], false);
    h.signIn(email);
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(h.fake.callsOf("list-versions").empty());
    EXPECT_EQ(h.fake.callsOf("--help").size(), 1u);  // asked once for this executable
}
