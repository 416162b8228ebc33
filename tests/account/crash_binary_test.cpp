// The real program killed (SIGKILL) at random moments of a download, a profile
// write, a preferences write, an export, an import and a dropped archive, then started again: no half-written file is
// visible, every published file parses, every earlier file is intact, and the
// program starts cleanly. A scenario is one row of the table below.
//
// VELMORA_CRASH_TRIALS sets the number of trials (default 10, shared by the
// rows); VELMORA_CRASH_SEED repeats a run (the seed is printed).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "support/fake_ipatool.h"
#include "support/velmora_process.h"
#include "support/zipbuild.h"

using namespace velmora::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

const std::string email = "crash.test@example.com", password = "Pw-crash-1";

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct world {
    scratchDir dir, fakeDir;
    fakeIpatool fake{fakeDir.path().string()};
    std::string ipa;  // the package every download delivers
    std::unique_ptr<velmoraProcess> v;
    std::string profileID;

    world() {
        ipaSpec s;
        s.bundleID = "ru.crash.app";
        s.name = "Crash";
        s.exe = "Exe";
        // Large enough for a kill to land inside the copy of a package.
        auto items = ipaItems(s);
        items.push_back({"Payload/Crash.app/filler", std::string(8 << 20, 'f'), false});
        ipa = (fakeDir / "deliver.ipa").string();
        writeZip(ipa, items);
        json apps = json::array();
        for (int id = 100; id < 1100; id++)
            apps.push_back({{"ID", id}, {"BundleID", "ru.crash.a" + std::to_string(id)}, {"name", "A"}, {"version", "1"}});
        fake.scenario({{"password", password}, {"email", email}, {"apps", apps},
                       {"download", {{"ipa", ipa}, {"chunks", 8}, {"delay", 0.04}}}});
    }
    std::string data() const { return (dir / "data").string(); }
    void start() {
        auto env = fake.env();
        env.push_back("DBUS_SESSION_BUS_ADDRESS=");
        v = std::make_unique<velmoraProcess>(dir.path().string(), env);
    }
    void kill() {  // SIGKILL and reap
        v->killHard();
        v.reset();
    }
    std::string library() const { return data() + "/library"; }
    std::string archive;  // an export of the library, outside the program's folders
    std::set<std::string> checkedArchives;  // archives already read whole (path and size)
    void fillLibrary() {
        fs::create_directories(library());
        for (int i = 0; i < 4; i++) fs::copy_file(ipa, library() + "/App" + std::to_string(i) + "_1_aaaaaaaa.ipa");
    }
    void archiveIntoOut() {
        json r = json::parse(v->api("/api/library-export").body, nullptr, false);
        ASSERT_EQ(r["ok"], true) << r.dump();
        auto j = v->waitJob(r["job"]);
        ASSERT_TRUE(j.is_object() && j["result"].contains("file")) << j.dump();
        std::string file = j["result"]["file"];
        archive = (fakeDir / "library.zip").string();
        fs::rename(file, archive);
        fs::create_directories(dir / "out");
        fs::copy_file(archive, dir / "out" / "library.zip");
    }
    void signIn() {
        v->waitState([](const json& s) { return s["account"]["known"] == true && s["ipatool"]["ready"] == true; });
        auto s = v->signIn(email, password);
        profileID = s["profiles"]["active"];
    }
};

// One kind of write: what to do once before the trials, and the operation a
// trial starts (it runs until the program dies; n numbers the trials).
struct crashCase {
    std::string name;
    int maxDelayMs;  // the kill comes at a random moment in [0, maxDelayMs)
    std::function<void(world&)> prepare;
    std::function<void(world&, int n, const std::atomic<bool>& stop)> act;
    std::function<void(world&)> beforeEach = nullptr;  // before a trial's snapshot
};

const std::vector<crashCase> cases = {
    {"preferences", 400, nullptr,
     [](world& w, int n, const std::atomic<bool>& stop) {
         for (int i = 0; !stop; i++) {
             json body = {{"theme", (n + i) % 2 ? "dark" : "light"}, {"lang", (n + i) % 3 ? "ru" : "en"}};
             w.v->api("/api/settings", body.dump());
         }
     }},
    {"profile", 400, [](world& w) { w.signIn(); },
     [](world& w, int n, const std::atomic<bool>& stop) {
         for (int i = 0; !stop; i++)
             w.v->api("/api/profile/rename",
                      json{{"id", w.profileID}, {"label", "Label " + std::to_string(n) + "-" + std::to_string(i)}}.dump());
     }},
    {"download", 1500, [](world& w) { w.signIn(); },
     [](world& w, int n, const std::atomic<bool>&) { w.v->api("/api/download", json{{"id", 100 + n}}.dump()); }},
    {"versioned download", 1500, [](world& w) { w.signIn(); },
     [](world& w, int n, const std::atomic<bool>&) {
         w.v->api("/api/versions/download", json{{"id", 600 + n}, {"version", "2"}, {"name", "A"}}.dump());
     }},
    // Export, import and a dropped archive: their packages are copies of the delivered one.
    {"export", 400, [](world& w) { w.fillLibrary(); },
     [](world& w, int, const std::atomic<bool>&) { w.v->api("/api/library-export"); }},
    {"import", 400, [](world& w) { w.fillLibrary(); w.archiveIntoOut(); },
     [](world& w, int, const std::atomic<bool>&) { w.v->api("/api/library-import"); },
     [](world& w) { w.v->api("/api/clear-library"); }},
    {"drop", 400, [](world& w) { w.fillLibrary(); w.archiveIntoOut(); },
     [](world& w, int n, const std::atomic<bool>&) {
         w.v->raw("POST", "/api/drop?name=dropped" + std::to_string(n) + ".zip", {"X-Token: " + w.v->token()},
                  readAll(w.archive));
     },
     [](world& w) { w.v->api("/api/clear-library"); }},
};

bool temporaryName(const std::string& name) {
    for (const char* end : {".tmp", ".new", ".part", ".ipatool-parts"})
        if (name.size() > std::strlen(end) && name.compare(name.size() - std::strlen(end), std::string::npos, end) == 0)
            return true;
    return name.find(".tmp.") != std::string::npos;
}

// Every file the program publishes in the data folder, with its content
// (ipatool's own keyring excluded: not ours to write).
std::map<std::string, std::string> published(const world& w) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(w.data(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = fs::relative(it->path(), w.data()).string();
        if (it->path().filename() == ".ipatool") {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && rel != "velmora.log" && rel != "instance.url") out[rel] = readAll(it->path());
    }
    return out;
}

// Unfinished copies a kill left for the restart to remove.
int unfinishedWrites(const world& w) {
    int n = 0;
    for (const fs::path& folder : {w.dir.path() / "out", w.dir.path(), fs::path(w.library())}) {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(folder, ec))
            n += e.path().filename().string().starts_with(".velmora-") && e.path().extension() == ".part";
    }
    return n;
}

// What must hold after any kill and a restart.
void checkAfterRestart(world& w, const std::map<std::string, std::string>& before, const std::string& where) {
    // An answer means start-up is over (it publishes its own files before serving).
    auto s = w.v->state();
    ASSERT_FALSE(s.empty()) << where << ": no state after the restart";
    auto now = published(w);
    std::string pkg = readAll(w.ipa);
    for (auto& [rel, content] : now) {
        EXPECT_FALSE(temporaryName(rel)) << where << ": left behind: " << rel;
        EXPECT_EQ(rel.find("incoming/"), std::string::npos) << where << ": left behind: " << rel;
        if (rel.size() > 5 && rel.substr(rel.size() - 5) == ".json") {
            EXPECT_FALSE(json::parse(content, nullptr, false).is_discarded()) << where << ": " << rel << " does not parse";
        }
        if (rel.size() > 4 && rel.substr(rel.size() - 4) == ".ipa") {
            EXPECT_TRUE(content == pkg) << where << ": " << rel << " is not the whole package (" << content.size()
                                        << " of " << pkg.size() << " bytes)";
        }
    }
    for (auto& [rel, content] : before) {
        // Settings and profiles are rewritten by the trial; packages never are.
        if (rel.size() > 4 && rel.substr(rel.size() - 4) == ".ipa") {
            auto it = now.find(rel);
            EXPECT_TRUE(it != now.end() && it->second == content) << where << ": earlier package changed: " << rel;
        } else {
            EXPECT_TRUE(now.count(rel)) << where << ": earlier file gone: " << rel;
        }
    }
    if (!w.profileID.empty()) {
        EXPECT_EQ(s["profiles"]["active"], w.profileID) << where;
    }
    // The output folder and the folder exports go to: nothing unfinished, and every
    // archive there whole, each entry the whole package.
    for (const fs::path& folder : {w.dir.path() / "out", w.dir.path()}) {
        std::error_code ec;
        for (auto& e : fs::directory_iterator(folder, ec)) {
            std::string name = e.path().filename().string();
            EXPECT_FALSE(name.starts_with(".velmora-") || temporaryName(name)) << where << ": left behind: " << e.path();
            if (!e.is_regular_file() || !name.ends_with(".zip")) continue;
            // An archive once whole stays whole: each is read once, not again after every trial.
            if (!w.checkedArchives.insert(e.path().string() + "|" + std::to_string(e.file_size())).second) continue;
            int code = 0;
            zip_t* za = zip_open(e.path().c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
            EXPECT_NE(za, nullptr) << where << ": " << name << " is not a whole archive (libzip error " << code << ")";
            if (!za) continue;
            for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); i++) {
                std::string got(pkg.size() + 1, '\0');
                zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
                zip_int64_t n = f ? zip_fread(f, got.data(), got.size()) : -1;
                if (f) zip_fclose(f);
                EXPECT_TRUE(n == static_cast<zip_int64_t>(pkg.size()) && got.compare(0, pkg.size(), pkg) == 0)
                    << where << ": " << name << " entry " << i << " is not the whole package";
            }
            zip_discard(za);
        }
    }
}

}  // namespace

TEST(CrashBinary, KilledAtRandomMomentsLeavesNoHalfWrittenFile) {
    int trials = 10;
    if (const char* t = std::getenv("VELMORA_CRASH_TRIALS")) trials = std::max(1, std::atoi(t));
    unsigned seed = static_cast<unsigned>(std::random_device{}());
    if (const char* s = std::getenv("VELMORA_CRASH_SEED")) seed = static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    std::printf("crash trials: %d, seed %u (VELMORA_CRASH_SEED=%u repeats them)\n", trials, seed, seed);
    std::mt19937 rng(seed);

    int done = 0, cut = 0;
    for (size_t c = 0; c < cases.size(); c++) {
        auto& cc = cases[c];
        int n = trials / static_cast<int>(cases.size()) + (static_cast<int>(c) < trials % static_cast<int>(cases.size()));
        world w;
        w.start();
        if (cc.prepare) cc.prepare(w);
        if (::testing::Test::HasFatalFailure()) return;
        for (int i = 0; i < n; i++) {
            w.v->state();  // start-up is over
            if (cc.beforeEach) cc.beforeEach(w);
            auto before = published(w);
            int delay = std::uniform_int_distribution<int>(0, cc.maxDelayMs - 1)(rng);
            std::string where = cc.name + " trial " + std::to_string(i) + ", killed after " + std::to_string(delay) +
                                " ms (seed " + std::to_string(seed) + ")";
            std::atomic<bool> stop{false};
            std::thread op([&] { cc.act(w, i, stop); });
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            pid_t pid = w.v->pid();
            ::kill(pid, SIGKILL);
            stop = true;
            op.join();
            w.kill();
            cut += unfinishedWrites(w) > 0;
            w.start();
            checkAfterRestart(w, before, where);
            done++;
            if (::testing::Test::HasFailure()) return;
        }
    }
    std::printf("crash trials passed: %d, %d of them killed inside a package or archive copy\n", done, cut);
}
