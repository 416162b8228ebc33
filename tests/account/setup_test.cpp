/*
 * Drives the setup job and the tool's update inside the test process, against a local release
 * server. The fixture builds an app and a router over a scratch folder and points PATH at an empty
 * one; tests then start work through the /api/setup route or by calling runSetup and
 * updateIpatool. The job runs on another thread, so its fields are read under mu, while taking
 * opMu waits until the task has let go. Hit counts on the server show whether anything was
 * requested. A last table checks the wording for failed fetches.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "account/fields.h"
#include "account/ipatool.h"
#include "account/setup.h"
#include "core/router.h"
#include "support/release_server.h"
#include "support/scratch.h"

namespace fs = std::filesystem;

namespace velmora {
namespace {

struct setupFixture : ::testing::Test {
    testing::scratchDir s;
    testing::releaseServer srv;
    // Taken when the fixture is built, before SetUp changes PATH. The check avoids making a
    // std::string from a null pointer when PATH is not set.
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    app a;
    router r;
    fs::path tools;
    int installedHook = 0;

    void SetUp() override {
        ::setenv("VELMORA_TEST_GITHUB_API", srv.base().c_str(), 1);
        ::setenv("PATH", (s / "empty").c_str(), 1);
        a.dataDir = (s / "data").string();
        a.libDir = (s / "data" / "library").string();
        accountOf(a).tool = std::make_shared<ipatool>(a.dataDir, "");
        accountOf(a).onIpatoolFetched = [this](app&) { installedHook++; };
        tools = tool().toolsDir();
        r.token = "tok";
        registerSetup(a, r);
    }
    void TearDown() override {
        // A setup task may still be finishing: it is done once opMu is free.
        std::lock_guard l(a.opMu);
        ::unsetenv("VELMORA_TEST_GITHUB_API");
        ::setenv("PATH", oldPath.c_str(), 1);
    }

    // Puts a release on the server. A declaredSize of 0 or more replaces the size in the record,
    // so it can differ from the archive really sent; -1 leaves it as it is. The delay slows the
    // sending enough for a test to watch the progress.
    testing::toolRelease publish(const std::string& version, int chunkDelayMs = 0, int64_t declaredSize = -1,
                                 const std::string& executable = "") {
        auto rel = testing::makeToolRelease(version, executable.empty() ? testing::fakeIpatoolScript(version) : executable);
        auto rec = testing::releaseRecord(srv.base(), rel, "sha256:" + testing::sha256Hex(rel.archive), false);
        if (declaredSize >= 0) rec["assets"][0]["size"] = declaredSize;
        srv.setRecord(rec);
        srv.serve("/dl/" + rel.archiveName, rel.archive, chunkDelayMs);
        return rel;
    }

    ipatool& tool() { return *accountOf(a).tool; }

    json post(const std::string& route) {
        response res;
        r.serve(a, request::make("POST", route, "", {{"Host", "127.0.0.1:1"}, {"X-Token", "tok"}}), res);
        EXPECT_EQ(res.status, 200);
        return json::parse(res.body);
    }

    // The task's thread changes the job, so it is copied under mu and read from the copy.
    job jobCopy(const std::shared_ptr<job>& j) {
        std::lock_guard l(a.mu);
        return *j;
    }

    // Done may show while the task still holds opMu. Taking that lock before returning keeps the
    // next setup or the teardown from overlapping with the end of this one.
    job waitDone(const std::shared_ptr<job>& j) {
        auto until = clock::now() + std::chrono::seconds(20);
        while (clock::now() < until) {
            job c = jobCopy(j);
            if (c.Done) {
                std::lock_guard l(a.opMu);  // the task has let go
                return c;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "setup did not finish";
        return jobCopy(j);
    }

    std::shared_ptr<job> setupJob() {
        std::lock_guard l(a.mu);
        for (auto& j : a.jobs)
            if (j->Kind == "setup") return j;
        return nullptr;
    }
};

TEST_F(setupFixture, MissingToolToReady) {
    publish("2.3.1");
    json st = buildState(a);
    EXPECT_EQ(st["ipatool"]["ready"], false);
    EXPECT_EQ(st["ipatool"]["path"], "");
    EXPECT_EQ(st["setup"]["ipatool"], false);
    EXPECT_EQ(st["setup"]["ok"], false);

    EXPECT_EQ(post("/api/setup"), json({{"ok", true}}));
    auto j = setupJob();
    ASSERT_NE(j, nullptr);
    job done = waitDone(j);
    EXPECT_EQ(done.Title, "Установка компонентов");
    EXPECT_EQ(done.Stage, "done");
    EXPECT_EQ(done.Pct, 100);
    EXPECT_EQ(done.Error, "");
    EXPECT_EQ(installedHook, 1);

    st = buildState(a);
    EXPECT_EQ(st["ipatool"]["ready"], true);
    EXPECT_EQ(st["ipatool"]["path"], (tools / "ipatool").string());
    EXPECT_EQ(st["ipatool"]["old"], false);
    EXPECT_EQ(st["setup"]["ipatool"], true);
    EXPECT_EQ(st["setup"]["ok"], true);
}

TEST_F(setupFixture, FailureStaysAtItsStageAndCanBeRetried) {
    srv.setLatest("down", 500);
    auto j = runSetup(a);
    ASSERT_NE(j, nullptr);
    job failed = waitDone(j);
    EXPECT_EQ(failed.Stage, "ipatool");
    // The reply's text goes to the log; the user gets the way forward.
    EXPECT_EQ(failed.Error, "Не удалось скачать ipatool с GitHub. Подробности записаны в журнал программы. Нажмите "
                            "«Попробовать снова» позже. Можно положить ipatool (версии 2.2.0 или новее) вручную: файл "
                            "ipatool в папку " + tool().toolsDir() + " — программа возьмёт его сама.");
    EXPECT_EQ(installedHook, 0);
    EXPECT_FALSE(tool().ready());

    publish("2.3.1");
    // A nullptr here would mean that the failed job still counts as running and blocks a new one.
    auto again = runSetup(a);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(waitDone(again).Stage, "done");
    EXPECT_TRUE(tool().ready());
}

TEST_F(setupFixture, PresentToolGoesStraightToDone) {
    fs::create_directories(tools);
    std::ofstream(tools / "ipatool") << testing::fakeIpatoolScript("2.3.1");
    fs::permissions(tools / "ipatool", fs::perms(0755));
    auto j = runSetup(a);
    ASSERT_NE(j, nullptr);
    job done = waitDone(j);
    EXPECT_EQ(done.Stage, "done");
    EXPECT_EQ(done.Pct, 100);
    // The tool is already there, so the server is not asked; the hook stays at 0 because it
    // belongs to a copy that was fetched.
    EXPECT_EQ(srv.hits(srv.latestPath()), 0);
    EXPECT_EQ(installedHook, 0);
}

TEST_F(setupFixture, OneJobAtATime) {
    publish("2.3.1");
    {
        // Holding opMu keeps the first job queued, so the second request is certain to meet an
        // unfinished one. The route answers ok to it as well, while runSetup tells its caller with
        // nullptr.
        std::lock_guard busy(a.opMu);  // the task waits here
        EXPECT_EQ(post("/api/setup"), json({{"ok", true}}));
        EXPECT_EQ(post("/api/setup"), json({{"ok", true}}));
        EXPECT_EQ(runSetup(a), nullptr);
        std::lock_guard l(a.mu);
        EXPECT_EQ(a.jobs.size(), 1u);
        EXPECT_EQ(a.jobs[0]->Stage, "queued");
    }
    EXPECT_EQ(waitDone(setupJob()).Stage, "done");
}

// Progress while downloading: bytes done and their share of the declared size.
TEST_F(setupFixture, ProgressFollowsTheDownload) {
    std::string big;
    // Each round adds 64 hex digits, so 16384 rounds make 1 MiB. Varied text keeps a compressed
    // archive large; one repeated character would shrink to too little for the progress to be
    // seen.
    for (int i = 0; big.size() < (1 << 20); i++) big += testing::sha256Hex(std::to_string(i));
    // Factor 2 declares twice the real size: for a 600000-byte archive, 300000 bytes give 300000 *
    // 100 / 1200000 = 25, and the share ends at 50. Factor 0 declares a size of 0, and with
    // nothing to divide by Pct is -1.
    for (int64_t factor : {2, 0}) {
        SCOPED_TRACE(factor);
        fs::remove_all(tools);
        auto rel = testing::makeToolRelease("2.3.1", big);
        const int64_t size = static_cast<int64_t>(rel.archive.size());
        publish("2.3.1", 20, size * factor, big);
        auto j = runSetup(a);
        ASSERT_NE(j, nullptr);
        std::vector<job> seen;
        for (job c = jobCopy(j); !c.Done; c = jobCopy(j)) {
            if (c.Bytes > 0) seen.push_back(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        waitDone(j);
        ASSERT_FALSE(seen.empty());
        for (const job& c : seen) {
            EXPECT_EQ(c.Stage, "ipatool");
            EXPECT_EQ(c.Pct, factor ? static_cast<int>(c.Bytes * 100 / (size * factor)) : -1) << c.Bytes;
        }
    }
}

TEST_F(setupFixture, UpdateReplacesOnlyAnOlderOwnCopy) {
    // An older copy of the program's own.
    publish("2.3.0");
    ASSERT_TRUE(tool().fetch(context::background()).ok());
    ASSERT_EQ(firstVersion(tool().version()), "2.3.0");

    // Busy: a download still runs. Nothing is fetched, no error.
    publish("2.3.1");
    // An unfinished job of another kind is enough to put the update off until it is marked done
    // below.
    auto dl = a.addJob("download", "App");
    // Built just for its name, which does not depend on the executable inside.
    const std::string archive = "/dl/" + testing::makeToolRelease("2.3.1", "").archiveName;
    EXPECT_FALSE(updateIpatool(a));
    EXPECT_EQ(srv.hits(archive), 0);
    EXPECT_EQ(firstVersion(tool().version()), "2.3.0");

    a.update(dl, [](job& x) { x.Done = true; });
    EXPECT_FALSE(updateIpatool(a));
    EXPECT_EQ(srv.hits(archive), 1);
    EXPECT_EQ(firstVersion(tool().version()), "2.3.1");

    // Up to date: nothing more is downloaded.
    EXPECT_FALSE(updateIpatool(a));
    EXPECT_EQ(srv.hits(archive), 1);

    // A release tag without a version is an error for the loop to log.
    srv.setLatest(R"({"tag_name":"latest","assets":[]})");
    error err = updateIpatool(a);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "unexpected release tag \"latest\"");
}

TEST_F(setupFixture, UpdateLeavesOtherCopiesAlone) {
    publish("9.9.9");
    // On PATH: never replaced, the release server is not even asked.
    fs::create_directories(s / "bin");
    std::ofstream(s / "bin" / "ipatool") << testing::fakeIpatoolScript("1.0.0");
    fs::permissions(s / "bin" / "ipatool", fs::perms(0755));
    ::setenv("PATH", (s / "bin").c_str(), 1);
    EXPECT_FALSE(updateIpatool(a));
    EXPECT_FALSE(tool().managed());
    EXPECT_EQ(srv.hits(srv.latestPath()), 0);

    // Own copy whose version cannot be read: never older than anything.
    fs::create_directories(tools);
    std::ofstream(tools / "ipatool") << "#!/bin/sh\necho 'ipatool dev build'\n";
    fs::permissions(tools / "ipatool", fs::perms(0755));
    // Out of the way, so that the copy in the tools folder is the one found.
    fs::remove(s / "bin" / "ipatool");
    ASSERT_TRUE(tool().ready());
    ASSERT_TRUE(tool().managed());
    EXPECT_FALSE(updateIpatool(a));
    // The server is asked this time, since the copy is the program's own, but no version to
    // compare means no download.
    EXPECT_EQ(srv.hits(srv.latestPath()), 1);
    EXPECT_EQ(srv.hits("/dl/" + testing::makeToolRelease("9.9.9", "").archiveName), 0);
}

}  // namespace
}  // namespace velmora

namespace velmora {

// A failed fetch tells why in words of the user's, and where a copy placed by hand is taken from.
TEST(SetupMessages, FetchFailure) {
    const std::string tail = " Можно положить ipatool (версии 2.2.0 или новее) вручную: файл ipatool в папку /t — "
                             "программа возьмёт его сама.";
    const std::string offline = "Не удалось скачать ipatool с GitHub: нет связи. Проверьте интернет или VPN и нажмите "
                                "«Попробовать снова».";
    // The first three causes are connection failures and share one text that points at the
    // network. The last, a checksum mismatch, gets the general text, which leaves the cause itself
    // to the log. The folder in the ending is the one passed in, here /t.
    struct {
        std::string cause, want;
    } rows[] = {
        {"Failed to connect to github.com port 443: Couldn't connect to server", offline + tail},
        {"Could not resolve host: api.github.com", offline + tail},
        {"Operation timed out after 30000 milliseconds", offline + tail},
        {"контрольная сумма не совпала (0a1b2c3d4e5f…)",
         "Не удалось скачать ipatool с GitHub. Подробности записаны в журнал программы. Нажмите «Попробовать снова» "
         "позже." + tail},
    };
    for (auto& r : rows) EXPECT_EQ(fetchFailure(newError(r.cause), "/t"), r.want) << r.cause;
}

}  // namespace velmora
