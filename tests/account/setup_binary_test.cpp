// The setup job through the real program, as the page sees it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/release_server.h"
#include "support/scratch.h"
#include "support/velmora_process.h"

namespace velmora {
namespace {

using nlohmann::json;

TEST(SetupThroughTheProgram, MissingToolToReady) {
    testing::scratchDir s;
    testing::releaseServer srv;
    auto rel = testing::makeToolRelease("2.3.1", testing::fakeIpatoolScript("2.3.1"));
    srv.setRecord(testing::releaseRecord(srv.base(), rel, "", true));
    // The checksum is served as a file of its own, laid out as sha256sum prints it: hash, two
    // spaces, name.
    srv.serve("/dl/" + rel.archiveName + ".sha256sum", testing::sha256Hex(rel.archive) + "  " + rel.archiveName + "\n");
    srv.serve("/dl/" + rel.archiveName, rel.archive);

    std::filesystem::create_directories(s / "empty");
    // PATH holds one empty folder, so an ipatool installed on the machine cannot be picked up and
    // the tool starts out missing.
    testing::velmoraProcess v(s.path().string(),
                              {"VELMORA_TEST_GITHUB_API=" + srv.base(), "PATH=" + (s / "empty").string()});

    json st = v.state();
    EXPECT_EQ(st["ipatool"]["ready"], false);
    EXPECT_EQ(st["ipatool"]["path"], "");
    EXPECT_EQ(st["setup"]["ok"], false);

    auto started = v.api("/api/setup", "");
    EXPECT_EQ(started.status, 200);
    EXPECT_EQ(json::parse(started.body), json({{"ok", true}}));

    json job;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
        st = v.state();
        // An ASSERT because the next line takes element 0, and because one call must start exactly
        // one job.
        ASSERT_EQ(st["jobs"].size(), 1u) << st.dump();
        job = st["jobs"][0];
        if (job["done"] == true) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(job["kind"], "setup");
    EXPECT_EQ(job["title"], "Установка компонентов");
    EXPECT_EQ(job["stage"], "done");
    EXPECT_EQ(job["pct"], 100);
    EXPECT_FALSE(job.contains("error")) << job.dump();

    const std::string exe = v.dataDir() + "/tools/ipatool";
    // st is still the document in which the job first showed as done, so the tool has to be ready
    // by the time done is reported, not a moment later.
    EXPECT_EQ(st["ipatool"]["ready"], true);
    EXPECT_EQ(st["ipatool"]["path"], exe);
    EXPECT_EQ(st["setup"]["ipatool"], true);
    EXPECT_EQ(st["setup"]["ok"], true);
    // The unpacked file must carry the execute bits, or it could not be started.
    EXPECT_EQ(std::filesystem::status(exe).permissions() & std::filesystem::perms::all, std::filesystem::perms(0755));
}

}  // namespace
}  // namespace velmora
