// The real program under load: 50 pages polling the state at once while
// installs, downloads, exports and imports run in loops, for a bounded time. No
// request may fail, and the program's memory must level off (figures printed,
// with a sample every tenth of the run).
//
// VELMORA_LOAD_SECONDS sets the time under load (default 20; the soak is 600).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_ipatool.h"
#include "support/raw_http.h"
#include "support/simdevice.h"
#include "support/velmora_process.h"
#include "support/zipbuild.h"

using namespace velmora::testing;
using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

TEST(LoadBinary, PollersInstallsAndDownloads) {
    int seconds = 20;
    // The result is at least 5: text that is not a number reads as 0 and is raised to 5, as is a
    // plain 3.
    if (const char* s = std::getenv("VELMORA_LOAD_SECONDS")) seconds = std::max(5, std::atoi(s));
    const std::string email = "load.test@example.com", password = "Pw-load-1";
    scratchDir dir, fakeDir;
    simDevice sim;
    sim.set(json{{"install_delay_ms", 20}});
    fakeIpatool fake(fakeDir.path().string());
    json apps = json::array();
    // The ids run from 1 to 5000, the same range the download loop walks, so each id it asks for
    // exists in the fake store.
    for (int id = 1; id <= 5000; id++) apps.push_back({{"ID", id}, {"BundleID", "ru.load.a" + std::to_string(id)}, {"name", "A"}, {"version", "1"}});
    fake.scenario({{"password", password}, {"email", email}, {"apps", apps},
                   {"download", {{"size", 100000}, {"chunks", 4}, {"delay", 0.02}}}});
    std::string lib = (dir / "data" / "library").string();
    fs::create_directories(lib);
    ipaSpec spec;
    spec.bundleID = "ru.load.bank";
    spec.name = "Bank";
    spec.exe = "Exe";
    spec.metadata = storeMetadata(email);
    // This one package serves two loops: installs name it by path, and exports find it in the
    // library from the first round on.
    std::string pkg = writeIPA(lib + "/Bank-under-load.ipa", spec);

    auto env = fake.env();
    env.push_back("DBUS_SESSION_BUS_ADDRESS=");
    env.push_back("USBMUXD_SOCKET_ADDRESS=" + sim.socketPath());
    velmoraProcess v(dir.path().string(), env);
    // Signing in has to wait until the program reports the account as known and the tool as ready;
    // both are reached some time after the process starts.
    v.waitState([](const json& s) { return s["account"]["known"] == true && s["ipatool"]["ready"] == true; });
    ASSERT_EQ(v.signIn(email, password)["account"]["loggedIn"], true);

    std::atomic<bool> stop{false};
    std::atomic<long> requests{0}, errors{0}, installs{0}, downloads{0}, exports{0}, imports{0};
    std::mutex failMu;
    std::string firstFailure;
    // Counts each failure but keeps the text of the first one, since later failures often follow
    // from it. The mutex guards only the string; the final check reads it without the lock because
    // all threads are joined by then.
    auto fail = [&](const std::string& what) {
        errors++;
        std::lock_guard l(failMu);
        if (firstFailure.empty()) firstFailure = what;
    };
    // A status other than 200 is recorded here, so callers need not check it. Parsing runs with
    // exceptions off: a body that is not JSON comes back as a discarded value, which is why
    // readers of the state test is_object() first.
    auto call = [&](const std::string& route, const json& body) {
        auto r = v.api(route, body.dump());
        requests++;
        if (r.status != 200) fail(route + ": " + std::to_string(r.status) + " " + r.body);
        return json::parse(r.body, nullptr, false);
    };
    // Runs one job of this kind to its end (a job is known by its kind and a newer id: not
    // every route answers with the id); the job's record when it ended as done, else null.
    auto runJob = [&](const std::string& route, const json& body, const std::string& kind) -> json {
        // Gives the highest id among jobs of this kind, or 0 when there is none yet, so a first
        // job with id 1 already counts as newer.
        auto newest = [&](const json& s) {
            int64_t id = 0;
            if (s.is_object())
                for (auto& j : s["jobs"])
                    if (j["kind"] == kind) id = std::max(id, j["id"].get<int64_t>());
            return id;
        };
        // This must be read before the request is sent. If the newest id is 7 and the route starts
        // job 8, the loop below accepts only ids above 7; read afterwards, it would be 8 and the
        // job would never match.
        int64_t before = newest(call("/api/state", json::object()));
        auto r = call(route, body);
        if (r["ok"] != true) {
            fail(route + ": " + r.dump());
            return nullptr;
        }
        // When the run is stopped while a job is still going, the wait ends with null and no
        // failure is recorded, so an unfinished job counts neither way.
        while (!stop) {
            auto s = call("/api/state", json::object());
            if (s.is_object())
                for (auto& j : s["jobs"])
                    if (j["kind"] == kind && j["id"].get<int64_t>() > before && j["done"] == true) {
                        // Done only means that the job has ended. Any final stage but "done" is a
                        // failure and gives null.
                        if (j["stage"] != "done") fail(route + ": " + j.dump());
                        return j["stage"] == "done" ? j : json(nullptr);
                    }
            std::this_thread::sleep_for(100ms);
        }
        return nullptr;
    };

    std::vector<std::thread> threads;
    // With a 20 ms pause after each answer, the 50 threads together send at most about 2500 state
    // requests a second.
    for (int i = 0; i < 50; i++)
        threads.emplace_back([&] {
            while (!stop) {
                auto s = call("/api/state", json::object());
                if (!s.is_object()) fail("state does not parse");
                std::this_thread::sleep_for(20ms);
            }
        });
    // Each kind of job is started from one thread only. runJob knows a job by kind and id alone,
    // so two threads starting the same kind could take each other's job for their own.
    threads.emplace_back([&] {
        while (!stop)
            if (!runJob("/api/install", {{"path", pkg}}, "install").is_null()) installs++;
    });
    threads.emplace_back([&] {
        for (int id = 1; !stop && id <= 5000; id++) {
            if (!runJob("/api/download", {{"id", id}}, "download").is_null()) downloads++;
            // The library stays small: each package goes once downloaded.
            for (auto& e : fs::directory_iterator(lib))
                if (e.path().filename().string().find("_" + std::to_string(id) + "_") != std::string::npos)
                    fs::remove(e.path());
        }
    });

    // The library exported into an archive, which "Add from folder" then reads back from the
    // output folder (its package is known there: nothing is added).
    const std::string out = v.outDir();
    // The folder must exist before the thread starts, because the rename below moves the archive
    // into it.
    fs::create_directories(out);
    threads.emplace_back([&] {
        while (!stop) {
            auto j = runJob("/api/library-export", json::object(), "export");
            if (j.is_null()) continue;
            exports++;
            std::string archive = j["result"]["file"], inOut = out + "/library.zip";
            std::error_code ec;
            // The form with an error code is used because an exception leaving a thread would end
            // the whole test process.
            fs::rename(archive, inOut, ec);
            if (ec) {
                std::string seen;
                for (auto& e : fs::directory_iterator(fs::path(archive).parent_path(), ec)) seen += e.path().filename().string() + "; ";
                fail("export: " + j.dump() + ": " + ec.message() + "; beside it: " + seen);
                continue;
            }
            auto i = runJob("/api/library-import", json::object(), "import");
            if (!i.is_null()) {
                imports++;
                if (i["result"]["known"] != 1) fail("import: " + i.dump());
            }
            std::error_code ec2;
            // The archive is removed after each round, so the next import does not meet the one
            // from this round.
            fs::remove(inOut, ec2);
        }
    });

    // A quarter of the run, but at most 5 seconds: 20 gives 5, the minimum of 5 gives 1, and a
    // soak of 600 still gives 5.
    auto warmUp = std::chrono::seconds(std::min(5, seconds / 4));
    std::this_thread::sleep_for(warmUp);
    long warmRSS = procStatusKiB(v.pid(), "VmRSS"), warmHWM = procStatusKiB(v.pid(), "VmHWM");
    std::chrono::milliseconds rest = std::chrono::seconds(seconds) - warmUp;
    // At the default of 20 seconds, 15 remain after the warm-up, so a sample comes every 1.5
    // seconds and the first is labelled 6.5. The label is computed from the plan, not measured.
    for (int tenth = 1; tenth <= 10; tenth++) {
        std::this_thread::sleep_for(rest / 10);
        std::printf("load: %5.1f s: RSS %ld KiB, %ld requests, %ld installs, %ld downloads, %ld exports, %ld imports\n",
                    std::chrono::duration<double>(warmUp + rest * tenth / 10).count(), procStatusKiB(v.pid(), "VmRSS"),
                    requests.load(), installs.load(), downloads.load(), exports.load(), imports.load());
        std::fflush(stdout);
    }
    // Memory is read before the stop, while all loops still run, so that both figures are taken
    // under load.
    long endRSS = procStatusKiB(v.pid(), "VmRSS"), endHWM = procStatusKiB(v.pid(), "VmHWM");
    stop = true;
    // The threads use locals of this test by reference, so they must have ended before the totals
    // are read and the test returns.
    for (auto& t : threads) t.join();

    std::printf("load: %d s, %ld requests, %ld errors, %ld installs, %ld downloads, %ld exports, %ld imports; "
                "RSS %ld KiB after warm-up, %ld KiB at the end (peak %ld -> %ld KiB)\n",
                seconds, requests.load(), errors.load(), installs.load(), downloads.load(), exports.load(),
                imports.load(), warmRSS, endRSS, warmHWM, endHWM);
    EXPECT_EQ(errors.load(), 0) << firstFailure;
    // Without these four checks a loop that never finished a job would still pass with zero
    // errors.
    EXPECT_GT(installs.load(), 0);
    EXPECT_GT(downloads.load(), 0);
    EXPECT_GT(exports.load(), 0);
    EXPECT_GT(imports.load(), 0);
    ASSERT_GT(warmRSS, 0);
    if (residentBoundsApply) {
        // The end may be twice the warm figure plus 32 MiB. From 40960 KiB after the warm-up, up
        // to 114688 KiB passes.
        EXPECT_LE(endRSS, 2 * warmRSS + 32 * 1024);
    }
    // The program must still answer with a well-formed state once the load is over.
    EXPECT_EQ(v.state()["jobs"].is_array(), true);
}
