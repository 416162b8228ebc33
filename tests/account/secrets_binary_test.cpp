// The secrets of a whole session stay where they belong: a sign-in with a
// mistyped password and a wrong two-factor code, purchases, a download and an
// install through the real program, then every place the program writes or
// answers is searched for them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "support/child_watch.h"
#include "support/fake_ipatool.h"
#include "support/simdevice.h"
#include "support/velmora_process.h"
#include "support/zipbuild.h"

using namespace velmora::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Reads the bytes as they are, so a secret in a binary file is found too. A file that cannot be
// opened reads as empty text.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SecretsBinary, NoSecretOutsideItsProtectedFiles) {
    // The passwords and codes differ from each other, so a hit tells which of them got out and
    // from which step of the sign-in.
    const std::string email = "olga.secret@example.com", password = "Pw-Kx71q-never-seen",
                      mistyped = "Pw-Zq88-mistyped", code = "271828", wrongCode = "161803";
    // The fake gets a folder of its own: its scenario holds the right password and code in plain
    // text and must stay out of the folders searched at the end.
    scratchDir dir, fakeDir;
    simDevice sim;
    fakeIpatool fake(fakeDir.path().string());
    json apps = json::array({{{"ID", 42}, {"BundleID", "com.example.a"}, {"name", "A"}, {"version", "1.0"}}});
    fake.scenario({{"password", password}, {"email", email}, {"name", "Olga"}, {"code", code}, {"apps", apps},
                   {"download", {{"size", 150000}, {"chunks", 6}, {"delay", 0.05}}}});
    std::string lib = (dir / "data" / "library").string();
    fs::create_directories(lib);
    ipaSpec spec;
    spec.bundleID = "ru.secret.bank";
    spec.name = "Bank";
    spec.exe = "Exe";
    spec.metadata = storeMetadata(email);
    std::string pkg = writeIPA(lib + "/Bank_7_abcd1234.ipa", spec);

    auto env = fake.env();
    env.push_back("DBUS_SESSION_BUS_ADDRESS=");
    env.push_back("USBMUXD_SOCKET_ADDRESS=" + sim.socketPath());
    velmoraProcess v(dir.path().string(), env);
    // Has to start before the first call, as a child that came and went earlier would not be seen.
    commandLineWatch watch(v.pid());

    std::string served;  // every reply body: state documents, results, error texts
    // Each reply joins the text to be searched before its status is checked, so the body of a
    // failed call counts too. Text that is not JSON gives a discarded value and throws nothing.
    auto call = [&](const std::string& route, const json& body) {
        auto r = v.api(route, body.dump());
        served += r.body + "\n";
        EXPECT_EQ(r.status, 200) << route << ": " << r.body;
        return json::parse(r.body, nullptr, false);
    };
    // Polls every 50ms for up to 40s. The polling also collects the state documents on the way, so
    // passing phases are searched too. When time runs out it records a failure and returns the
    // last state, and the test goes on with that.
    auto waitState = [&](const std::function<bool(const json&)>& pred) {
        auto end = std::chrono::steady_clock::now() + 40s;
        json s;
        while (std::chrono::steady_clock::now() < end) {
            s = call("/api/state", json::object());
            if (pred(s)) return s;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "state never matched: " << s.dump();
        return s;
    };
    // Looks at the newest job alone. After a start call this is right only if the new job is in
    // the list by the time that call answers; otherwise the finished one before it would match.
    auto lastJobDone = [](const json& s) { return !s["jobs"].empty() && s["jobs"].back()["done"] == true; };

    waitState([](const json& s) { return s["account"]["known"] == true && s["ipatool"]["ready"] == true; });
    ASSERT_EQ(call("/api/login", {{"email", email}, {"password", mistyped}})["ok"], true);
    waitState([](const json& s) { return s["login"]["phase"] == "error"; });
    ASSERT_EQ(call("/api/login", {{"email", email}, {"password", password}})["ok"], true);
    waitState([](const json& s) { return s["login"]["phase"] == "need_code"; });
    ASSERT_EQ(call("/api/login", {{"code", wrongCode}})["ok"], true);
    // The phase is need_code both before and after the wrong code, so the message is what tells
    // that the program has dealt with it.
    waitState([](const json& s) { return s["login"]["phase"] == "need_code" && s["login"].contains("message"); });
    ASSERT_EQ(call("/api/login", {{"code", code}})["ok"], true);
    auto s = waitState([](const json& st) { return st["logins"] == 1; });
    std::string id = s["profiles"]["active"];
    EXPECT_EQ(call("/api/purchases", {{"profile", id}})["ok"], true);
    ASSERT_EQ(call("/api/download", {{"id", 42}, {"name", "A"}})["ok"], true);
    s = waitState(lastJobDone);
    EXPECT_EQ(s["jobs"].back()["stage"], "done") << s["jobs"].back().dump();
    // A call that is expected to be refused, so that an error text is among the replies searched.
    EXPECT_FALSE(call("/api/download", {{"id", 42}})["error"].get<std::string>().empty());
    ASSERT_EQ(call("/api/install", {{"path", pkg}})["ok"], true);
    s = waitState(lastJobDone);
    EXPECT_EQ(s["jobs"].back()["stage"], "done") << s["jobs"].back().dump();
    EXPECT_EQ(sim.events("install", "installed").size(), 1u);

    // The keyring passphrase, as ipatool's stand-in keeps it in its own keyring.
    fs::path ipatoolHome = fs::path(v.dataDir()) / "profiles" / id / ".ipatool";
    std::string passphrase = json::parse(readAll(ipatoolHome / "account.json"))["passphrase"];
    // An empty passphrase would be found in every text and a short one could turn up by chance, so
    // the length is settled before the search.
    ASSERT_GE(passphrase.size(), 32u);
    const std::vector<std::string> secrets = {password, mistyped, code, wrongCode, passphrase};
    auto expectNone = [&](const std::string& text, const std::string& where, bool tokenToo) {
        for (auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where;
        if (tokenToo) {
            EXPECT_EQ(text.find(v.token()), std::string::npos) << "the page token in " << where;
        }
    };

    expectNone(served, "the replies", false);
    auto lines = watch.lines();
    bool sawIpatool = false;
    for (auto& line : lines) {
        sawIpatool = sawIpatool || line.find("ipatool") != std::string::npos;
        expectNone(line, "a command line: " + line, true);
    }
    // Without this an empty watch list would let the search succeed with nothing searched.
    EXPECT_TRUE(sawIpatool);
    for (auto& env : watch.environments()) expectNone(env, "a child's environment", true);
    for (auto& c : fake.calls()) expectNone(c["env"].dump(), "ipatool's environment", true);

    // Files that may hold a secret, each readable only by the user: the page
    // address of this copy (the token), the sealed keyring passphrase, and
    // ipatool's own keyring.
    std::vector<fs::path> mayHold = {fs::path(v.dataDir()) / "instance.url", fs::path(v.dataDir()) / "keychain.key"};
    std::vector<fs::path> ipatoolOwn;
    // ipatool's own files hold the passphrase and are left out of the search. Their modes are not
    // checked one by one; the closed profile folder above them keeps other users out.
    for (auto& e : fs::recursive_directory_iterator(ipatoolHome))
        if (e.is_regular_file()) ipatoolOwn.push_back(e.path());
    for (auto& p : mayHold) {
        ASSERT_TRUE(fs::is_regular_file(p)) << p;
        EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << p;
    }
    EXPECT_EQ(fs::status(ipatoolHome.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all)
        << "the profile folder holding ipatool's keyring";

    int logs = 0, scanned = 0;
    for (const fs::path& root : {dir / "data", dir / "home", dir / "out"}) {
        // With an error code a root that does not exist is passed over and throws nothing.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (!it->is_regular_file()) continue;
            const fs::path& p = it->path();
            if (std::find(mayHold.begin(), mayHold.end(), p) != mayHold.end() ||
                std::find(ipatoolOwn.begin(), ipatoolOwn.end(), p) != ipatoolOwn.end())
                continue;
            std::string text = readAll(p);
            if (p.extension() == ".log") logs += !text.empty();
            scanned++;
            expectNone(text, p.string(), true);
        }
    }
    EXPECT_GE(logs, 1) << "no log was written";
    std::printf("secrets: %d files, %zu command lines, %zu reply bytes searched\n", scanned, lines.size(),
                served.size());
}
