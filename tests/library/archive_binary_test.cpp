// Export, import and dropped files through the real program: each is a job of
// "/api/state" that ends with its result or is cancelled from the page, and
// start-up removes what a killed write left behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/json.h"
#include "support/scratch.h"
#include "support/velmora_process.h"
#include "support/zipbuild.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::scratchDir;
using testing::velmoraProcess;
using json = nlohmann::json;  // documents compare regardless of key order

std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

std::string slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The job id's record in the state once pred holds for it.
json jobWhen(velmoraProcess& v, int64_t id, const std::function<bool(const json&)>& pred) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
        json s = v.state();
        for (auto& j : s["jobs"])
            if (j["id"] == id && pred(j)) return j;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "job " << id << " never reached the state waited for";
    return json();
}
json jobDone(velmoraProcess& v, int64_t id) {
    return jobWhen(v, id, [](const json& j) { return j["done"] == true; });
}

TEST(ArchiveBinary, ExportImportAndDropAsJobs) {
    scratchDir d;
    std::string dir = d.path().string();
    std::string lib = dir + "/data/library", out = dir + "/out";
    fs::create_directories(lib);
    fs::create_directories(out);
    testing::ipaSpec s;
    s.name = "Банк";
    s.exe = "Exe";
    testing::writeIPA(lib + "/Bank_1_aaaaaaaa.ipa", s);
    // What a killed drop and a killed import left behind.
    std::ofstream(out + "/Name.ipa.part") << "half";
    std::ofstream(lib + "/.velmora-0011aabb.part") << "half";
    std::ofstream(out + "/notes.part") << "the user's own";
    // A killed export's archive in the folder exports go to, beside a browser's unfinished download.
    std::ofstream(dir + "/.velmora-00ff00ff00ff00ff.part") << "half";
    std::ofstream(dir + "/film.zip.part") << "a browser's";

    velmoraProcess v(dir);
    EXPECT_EQ(namesIn(out), (std::set<std::string>{"notes.part"}));
    EXPECT_EQ(namesIn(lib), (std::set<std::string>{"Bank_1_aaaaaaaa.ipa"}));
    EXPECT_FALSE(fs::exists(dir + "/.velmora-00ff00ff00ff00ff.part"));
    EXPECT_TRUE(fs::exists(dir + "/film.zip.part"));

    json r = json::parse(v.api("/api/library-export").body);
    ASSERT_EQ(r["ok"], true) << r.dump();
    json j = jobDone(v, r["job"]);
    EXPECT_EQ(j["kind"], "export");
    EXPECT_EQ(j["stage"], "done") << j.dump();
    EXPECT_EQ(j["packagesTotal"], 1);
    std::string archive = j["result"]["file"];
    EXPECT_EQ(fs::path(archive).parent_path().string(), dir);

    // The archive dropped onto a second program: stored in its output folder
    // and imported by the drop's job.
    scratchDir d2;
    velmoraProcess w(d2.path().string());
    auto reply = w.raw("POST", "/api/drop?name=" + std::string("Velmora%20-%20x.zip"), {"X-Token: " + w.token()},
                       slurp(archive));
    ASSERT_EQ(reply.status, 200);
    r = json::parse(reply.body);
    ASSERT_EQ(r["ok"], true) << r.dump();
    j = jobDone(w, r["job"]);
    EXPECT_EQ(j["kind"], "drop");
    EXPECT_EQ(j["result"], (json{{"added", 1}, {"known", 0}, {"damaged", 0}, {"names", {"Банк"}}}));
    EXPECT_EQ(slurp(d2.path().string() + "/data/library/Bank_1_aaaaaaaa.ipa"), slurp(lib + "/Bank_1_aaaaaaaa.ipa"));
    // "Add from folder" finds it there again: known.
    r = json::parse(w.api("/api/library-import").body);
    ASSERT_EQ(r["ok"], true) << r.dump();
    j = jobDone(w, r["job"]);
    EXPECT_EQ(j["result"]["known"], 1);
}

TEST(ArchiveBinary, CancelledFromThePage) {
    scratchDir d;
    std::string dir = d.path().string();
    std::string lib = dir + "/data/library";
    fs::create_directories(lib);
    // A sparse package big enough to be caught half-way.
    testing::writeSparseZip(lib + "/Big.ipa", testing::ipaItems(testing::ipaSpec{}), 2ull << 30);
    velmoraProcess v(dir);
    json r = json::parse(v.api("/api/library-export").body);
    ASSERT_EQ(r["ok"], true) << r.dump();
    int64_t id = r["job"];
    jobWhen(v, id, [](const json& j) { return j["bytes"].get<int64_t>() > 0 || j["done"] == true; });
    json c = json::parse(v.api("/api/jobs/cancel", json{{"id", id}}.dump()).body);
    EXPECT_EQ(c["ok"], true) << c.dump();
    json j = jobDone(v, id);
    EXPECT_EQ(j["canceled"], true) << j.dump();
    // Nothing half-written stays: the temporary archive goes within a chunk.
    auto files = [&] {
        std::set<std::string> n = namesIn(dir);
        for (auto folder : {"data", "home", "out"}) n.erase(folder);
        return n;
    };
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!files().empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(files(), (std::set<std::string>{}));
}

}  // namespace
}  // namespace velmora
