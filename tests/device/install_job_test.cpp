// The install job and its routes, in process against the simulated iPhone:
// refusals, the job's stages and fields, queueing behind installMu, the
// goodbye rule, and the hand-off from a finished download.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/strings.h"
#include "core/pages.h"
#include "device/fields.h"
#include "device/install_job.h"
#include "device/usbmux.h"
#include "library/library.h"
#include "support/scratch.h"
#include "support/simdevice.h"
#include "support/zipbuild.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::scratchDir;
using testing::simDevice;

class installJob : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sim = std::make_unique<simDevice>(); }
    static void TearDownTestSuite() { sim.reset(); }

    installJob() {
        lib = (dir / "library").string();
        a.outDir = (dir / "out").string();
        a.libDir = lib;
        fs::create_directories(lib);
        r.token = "tok";
        registerLibrary(a, r);
        registerInstaller(a, r);
        sim->set(json{{"install_delay_ms", 0}, {"install_time_ms", 0}, {"devices", nullptr}, {"values", json::object()},
                      {"free_bytes", nullptr}, {"install_error", nullptr}});
        // The phone the watcher found, as the install takes it.
        auto dev = firstDevice();
        EXPECT_TRUE(dev.ok()) << dev.err.message();
        std::lock_guard l(a.mu);
        deviceOf(a).deviceUSB = dev.value;
    }
    ~installJob() override { waitIdle(); }

    json call(const std::string& route, const json& body, int wantStatus = 200) {
        return callRaw(route, body.dump(), wantStatus);
    }
    json callRaw(const std::string& route, const std::string& body, int wantStatus = 200) {
        response res;
        r.serve(a, request::make("POST", route, body, {{"X-Token", "tok"}, {"Host", "127.0.0.1:1"}}), res);
        EXPECT_EQ(res.status, wantStatus) << route << " " << body << ": " << res.body;
        if (res.status != 200) return res.body;
        return json::parse(res.body);
    }
    std::string package(const std::string& name, const std::string& bundle, const std::string& title,
                        const std::string& buyer = "", const std::string& minIOS = "") {
        testing::ipaSpec s;
        s.bundleID = bundle;
        s.name = title;
        s.exe = "Exe";
        if (!buyer.empty()) s.metadata = testing::storeMetadata(buyer, 6446112233);
        if (!minIOS.empty()) s.extraInfo["MinimumOSVersion"] = minIOS;
        return testing::writeIPA(lib + "/" + name, s);
    }
    // The phone's staging folder as it is now.
    std::vector<std::string> staged() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(fs::path(sim->afcRoot()) / "PublicStaging", ec))
            out.push_back(e.path().filename().string());
        return out;
    }
    static void waitIdle() {
        for (int i = 0; i < 3000 && runningInstalls() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(runningInstalls(), 0);
    }
    std::vector<job> jobs() {
        std::lock_guard l(a.mu);
        std::vector<job> out;
        for (auto& j : a.jobs) out.push_back(*j);
        return out;
    }
    // The stages of job id in the order they were seen, sampled until it is done.
    std::vector<std::string> followStages(int64_t id) {
        std::vector<std::string> seen;
        for (int i = 0; i < 6000; i++) {
            job j;
            {
                std::lock_guard l(a.mu);
                for (auto& x : a.jobs)
                    if (x->ID == id) j = *x;
            }
            if (seen.empty() || seen.back() != j.Stage) seen.push_back(j.Stage);
            if (j.Done) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return seen;
    }

    static std::unique_ptr<simDevice> sim;
    scratchDir dir;
    std::string lib;
    app a;
    router r;
};
std::unique_ptr<simDevice> installJob::sim;

TEST_F(installJob, RunsThroughItsStagesAndNamesTheApp) {
    std::string p = package("Bank_1_abcd1234.ipa", "ru.bank.app", "Мой Банк", "ivan.petrov@example.com");
    sim->set(json{{"install_delay_ms", 30}});
    {
        std::lock_guard l(a.mu);
        deviceOf(a).devCheck = clock::now();
        deviceOf(a).installedAt = clock::now();
        deviceOf(a).installedLoading = true;
    }
    ASSERT_EQ(call("/api/install", {{"path", p}}), (json{{"ok", true}}));
    auto js = jobs();
    ASSERT_EQ(js.size(), 1u);
    EXPECT_EQ(js[0].Kind, "install");
    auto stages = followStages(js[0].ID);
    // "queued" may already be over when sampling starts.
    if (!stages.empty() && stages[0] == "queued") stages.erase(stages.begin());
    EXPECT_EQ(stages, (std::vector<std::string>{"connect", "upload", "install", "done"}));
    waitIdle();

    job j = jobs().at(0);
    EXPECT_TRUE(j.Done);
    EXPECT_EQ(j.Error, "");
    EXPECT_EQ(j.Pct, 100);
    EXPECT_EQ(j.Title, "Мой Банк");
    EXPECT_EQ(j.File, p);
    EXPECT_EQ(j.Account, maskEmail("ivan.petrov@example.com"));
    EXPECT_NE(j.Account, "ivan.petrov@example.com");
    std::lock_guard l(a.mu);
    EXPECT_FALSE(a.installing);
    EXPECT_EQ(deviceOf(a).devCheck, clock::time_point{});
    EXPECT_EQ(deviceOf(a).installedAt, clock::time_point{});
    EXPECT_FALSE(deviceOf(a).installedLoading);
}

TEST_F(installJob, RouteRefusals) {
    std::string p = package("A_1_abcd1234.ipa", "ru.a", "A");
    std::string gone = package("Gone_2_abcd1234.ipa", "ru.gone", "Gone");
    fs::remove(gone);
    fs::create_directories(lib + "/sub");
    std::string nested = testing::writeIPA(lib + "/sub/n.ipa", testing::ipaSpec{});
    std::ofstream(lib + "/x.zip") << "zip";
    json notFound = {{"ok", false}, {"error", "Файл не найден в папке загрузок"}};

    callRaw("/api/install", "not json", 400);
    call("/api/install", json::object(), 400);
    call("/api/install", {{"path", ""}}, 400);
    for (std::string bad : {gone, nested, lib + "/x.zip", (dir / "elsewhere.ipa").string()})
        EXPECT_EQ(call("/api/install", {{"path", bad}}), notFound) << bad;

    callRaw("/api/install-many", "{\"paths\": \"x\"}", 400);
    call("/api/install-many", {{"paths", json::array()}}, 400);
    call("/api/install-many", {{"paths", std::vector<std::string>(101, p)}}, 400);
    EXPECT_EQ(call("/api/install-many", {{"paths", {p, nested}}}), notFound);
    // A NUL byte is refused before any other check, even when the part before
    // it names a real package.
    call("/api/install", {{"path", p + std::string("\0x.ipa", 6)}}, 400);
    call("/api/install", {{"path", "a.ipa" + std::string("\0x.ipa", 6)}}, 400);
    call("/api/install-many", {{"paths", {p, p + std::string("\0", 1)}}}, 400);
    EXPECT_TRUE(jobs().empty());

    // While an install runs, a single install is refused; many are queued.
    {
        std::lock_guard l(a.mu);
        a.installing = true;
    }
    EXPECT_EQ(call("/api/install", {{"path", p}}), (json{{"ok", false}, {"error", "Дождитесь окончания текущей установки"}}));
    EXPECT_TRUE(jobs().empty());
    std::unique_lock hold(a.installMu);  // keep the jobs queued
    EXPECT_EQ(call("/api/install-many", {{"paths", std::vector<std::string>(100, p)}}), (json{{"ok", true}, {"count", 100}}));
    EXPECT_EQ(jobs().size(), 100u);  // queued work stays listed however much of it there is
    for (auto& j : jobs()) EXPECT_EQ(j.Stage, "queued");
    {
        std::lock_guard l(a.mu);
        a.installing = false;
        a.closedAt = clock::now();  // let the queue drain without the phone
    }
    hold.unlock();
}

TEST_F(installJob, QueuedInstallsWaitTheirTurnAndGoodbyeCancelsThem) {
    std::string p1 = package("One_1_abcd1234.ipa", "ru.one", "One");
    std::string p2 = package("Two_2_abcd1234.ipa", "ru.two", "Two");
    std::string p3 = package("Three_3_abcd1234.ipa", "ru.three", "Three");
    // Long enough per step that a loaded machine still sees the install stage.
    sim->set(json{{"install_delay_ms", 300}});
    ASSERT_EQ(call("/api/install", {{"path", p1}}), (json{{"ok", true}}));
    // Accepted before the first has started its work: waits in "queued".
    ASSERT_EQ(call("/api/install-many", {{"paths", {p2, p3}}}), (json{{"ok", true}, {"count", 2}}));

    auto js = jobs();
    ASSERT_EQ(js.size(), 3u);
    // The first installs while the second uploads; the third waits until the
    // first is done, so no more than two packages are ever staged.
    bool reached = false;
    for (int i = 0; i < 5000 && !reached; i++) {
        js = jobs();
        reached = js[0].Stage == "install" && js[1].Stage != "queued";
        if (!reached) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(reached) << "the first install never reached the phone while the second started";
    EXPECT_EQ(jobs()[2].Stage, "queued");
    {
        std::lock_guard l(a.mu);
        a.closedAt = clock::now();
    }
    waitIdle();
    js = jobs();
    for (int i : {0, 1}) {  // started before the goodbye: not affected
        EXPECT_EQ(js[i].Stage, "done") << i;
        EXPECT_EQ(js[i].Error, "") << i;
        EXPECT_FALSE(js[i].Canceled) << i;
    }
    EXPECT_TRUE(js[2].Done);
    EXPECT_TRUE(js[2].Canceled);
    EXPECT_EQ(js[2].Stage, "canceled");
    EXPECT_EQ(js[2].Title, fs::path(p3).filename().string());  // never read
    for (auto& e : sim->events("install", "package")) EXPECT_NE(e.value("bundle", ""), "ru.three");
    EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(installJob, BatchUploadsTheNextWhileThePhoneInstalls) {
    // Two versions of one app in one batch, and a broken package between them:
    // each has its own staging name, a failure does not hold up the rest, and
    // the results come in the order given.
    std::string p1 = package("One_1_abcd1234.ipa", "ru.same", "One");
    std::string bad = lib + "/Broken_2_abcd1234.ipa";
    std::ofstream(bad) << "garbage";
    std::string p3 = package("Three_3_abcd1234.ipa", "ru.same", "Three");
    std::string p4 = package("Four_4_abcd1234.ipa", "ru.four", "Four");
    sim->set(json{{"install_time_ms", 600}});
    size_t opensBefore = sim->events("afc", "open").size();
    size_t installedBefore = sim->events("install", "installed").size();
    std::vector<int64_t> finishOrder;
    ASSERT_EQ(call("/api/install-many", {{"paths", {p1, bad, p3, p4}}}), (json{{"ok", true}, {"count", 4}}));
    for (int i = 0; i < 6000 && runningInstalls() > 0; i++) {
        for (auto& j : jobs())
            if (j.Done && std::find(finishOrder.begin(), finishOrder.end(), j.ID) == finishOrder.end())
                finishOrder.push_back(j.ID);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    waitIdle();
    auto js = jobs();
    ASSERT_EQ(js.size(), 4u);
    for (auto& j : js)
        if (std::find(finishOrder.begin(), finishOrder.end(), j.ID) == finishOrder.end()) finishOrder.push_back(j.ID);
    EXPECT_EQ(finishOrder, (std::vector<int64_t>{js[0].ID, js[1].ID, js[2].ID, js[3].ID}));
    EXPECT_EQ(js[0].Stage, "done");
    EXPECT_TRUE(js[1].Error.starts_with("не похоже на IPA: ")) << js[1].Error;
    EXPECT_EQ(js[2].Stage, "done");
    EXPECT_EQ(js[3].Stage, "done");

    auto opens = sim->events("afc", "open");
    auto installed = sim->events("install", "installed");
    ASSERT_EQ(opens.size() - opensBefore, 3u);
    ASSERT_EQ(installed.size() - installedBefore, 3u);
    // Each upload after the first starts before the phone has finished the one before.
    for (size_t k = 1; k < 3; k++)
        EXPECT_LT(opens[opensBefore + k].value("seq", 0), installed[installedBefore + k - 1].value("seq", 0)) << k;
    EXPECT_NE(opens[opensBefore].value("path", ""), opens[opensBefore + 1].value("path", ""));
    EXPECT_EQ(staged(), std::vector<std::string>{});
    std::lock_guard l(a.mu);
    EXPECT_FALSE(a.installing);
}

TEST_F(installJob, APackageThatDoesNotFitIsRefusedBeforeTheUpload) {
    std::string tooNew = package("New_1_abcd1234.ipa", "ru.new", "Новое", "buyer@example.com", "18.0");
    std::string big = package("Big_2_abcd1234.ipa", "ru.big", "Большое");
    std::string fits = package("Fits_3_abcd1234.ipa", "ru.fits", "Подходит", "", "17.4.1");
    sim->set(json{{"values", {{"ProductVersion", "17.5"}}}, {"free_bytes", 1000}});
    size_t opensBefore = sim->events("afc", "open").size();
    ASSERT_EQ(call("/api/install-many", {{"paths", {tooNew, big}}}), (json{{"ok", true}, {"count", 2}}));
    waitIdle();
    auto js = jobs();
    ASSERT_EQ(js.size(), 2u);
    EXPECT_EQ(js[0].Error,
              "Этой версии приложения нужна iOS 18.0 или новее, а на iPhone iOS 17.5. Обновите iPhone или установите "
              "более старую версию приложения.");
    EXPECT_EQ(jobJSON(js[0]).at("tooNew"),
              (json{{"need", "18.0"}, {"have", "17.5"}, {"appId", "6446112233"}, {"bundleId", "ru.new"}}));
    EXPECT_TRUE(js[1].Error.starts_with("На iPhone не хватает места: для установки нужно ")) << js[1].Error;
    EXPECT_TRUE(js[1].Error.ends_with(", свободно 0.1 МБ. Освободите место и повторите.")) << js[1].Error;
    EXPECT_FALSE(jobJSON(js[1]).contains("tooNew"));
    EXPECT_EQ(sim->events("afc", "open").size(), opensBefore);  // nothing was sent

    // A minimum the phone meets, and room enough: installed.
    sim->set(json{{"free_bytes", 1 << 30}});
    ASSERT_EQ(call("/api/install", {{"path", fits}}), (json{{"ok", true}}));
    waitIdle();
    EXPECT_EQ(jobs().at(2).Stage, "done");
    EXPECT_EQ(jobs().at(2).Error, "");
}

TEST_F(installJob, ThePhonesRefusalIsAPlainMessage) {
    std::string p = package("A_1_abcd1234.ipa", "ru.a", "A");
    sim->set(json{{"install_error", {{"Error", "InsufficientStorage"}, {"ErrorDescription", "Not enough storage space"}}}});
    ASSERT_EQ(call("/api/install", {{"path", p}}), (json{{"ok", true}}));
    waitIdle();
    EXPECT_EQ(jobs().at(0).Error, "На iPhone не хватает места. Освободите место и повторите.");
    EXPECT_EQ(staged(), std::vector<std::string>{});

    // The failed job says how to start it again, and its route takes that as it is.
    json retry;
    {
        std::lock_guard l(a.mu);
        retry = retryLocked(a, *a.jobs.at(0));
    }
    ASSERT_TRUE(retry.is_object()) << retry;
    ASSERT_EQ(retry.value("route", ""), "install");
    sim->set(json{{"install_error", nullptr}});
    ASSERT_EQ(call("/api/" + retry["route"].get<std::string>(), retry["body"]), (json{{"ok", true}}));
    waitIdle();
    ASSERT_EQ(jobs().size(), 2u);
    EXPECT_EQ(jobs().at(1).File, p);
    EXPECT_EQ(jobs().at(1).Stage, "done");
    EXPECT_EQ(jobs().at(1).Error, "");
}

TEST_F(installJob, InstallsRunInTheOrderTheyWereAccepted) {
    // Many waiting threads: without a queue the lock goes to whichever wakes first.
    std::vector<std::string> paths, bundles;
    const int n = 24;
    for (int i = 0; i < n; i++) {
        std::string b = "ru.order" + std::to_string(n - i);
        bundles.push_back(b);
        paths.push_back(package("P" + std::to_string(n - i) + "_1_abcd1234.ipa", b, "P" + std::to_string(i)));
    }
    sim->set(json{{"install_delay_ms", 0}});
    size_t before = sim->events("install", "package").size();
    // Every job is accepted while the lock is held elsewhere, so all of them wait.
    std::unique_lock hold(a.installMu);
    ASSERT_EQ(call("/api/install", {{"path", paths[0]}}), (json{{"ok", true}}));
    ASSERT_EQ(call("/api/install-many", {{"paths", std::vector<std::string>(paths.begin() + 1, paths.end())}}),
              (json{{"ok", true}, {"count", n - 1}}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    hold.unlock();
    waitIdle();
    auto js = jobs();
    ASSERT_EQ(js.size(), static_cast<size_t>(n));
    for (size_t i = 0; i < js.size(); i++) {
        EXPECT_EQ(js[i].Stage, "done") << i;
        EXPECT_EQ(js[i].File, paths[i]) << i;  // the job list holds them in the order given
    }
    auto events = sim->events("install", "package");
    std::vector<std::string> order;
    for (size_t i = before; i < events.size(); i++) order.push_back(events[i].value("bundle", ""));
    EXPECT_EQ(order, bundles);
}

TEST_F(installJob, FailuresBecomeUserMessages) {
    std::string p = package("A_1_abcd1234.ipa", "ru.a", "Приложение A");
    sim->set(json{{"devices", json::array()}});
    {
        std::lock_guard l(a.mu);
        deviceOf(a).deviceUSB = {};  // as the watcher sees it
    }
    ASSERT_EQ(call("/api/install", {{"path", p}}), (json{{"ok", true}}));
    waitIdle();
    job j = jobs().at(0);
    EXPECT_TRUE(j.Done);
    EXPECT_EQ(j.Error, "iPhone не подключён. Подключите его кабелем.");
    EXPECT_EQ(j.Title, "Приложение A");
    EXPECT_NE(j.Stage, "done");

    // An unreadable package keeps its file name and fails in the installer.
    sim->set(json{{"devices", nullptr}});
    std::ofstream(lib + "/Broken_2_abcd1234.ipa") << "garbage";
    ASSERT_EQ(call("/api/install", {{"path", lib + "/Broken_2_abcd1234.ipa"}}), (json{{"ok", true}}));
    waitIdle();
    j = jobs().at(1);
    EXPECT_TRUE(j.Done);
    EXPECT_EQ(j.Title, "Broken_2_abcd1234.ipa");
    EXPECT_TRUE(j.Error.starts_with("не похоже на IPA: ")) << j.Error;
    {
        std::lock_guard l(a.mu);
        EXPECT_FALSE(a.installing);
    }
}

TEST_F(installJob, DownloadHandOff) {
    std::string p = package("D_1_abcd1234.ipa", "ru.d", "D");
    auto dl = a.addJob("download", "D");
    installDownloaded(a, dl, p);  // no phone known to the watcher
    EXPECT_EQ(jobs().size(), 1u);
    EXPECT_EQ(jobs()[0].Note, "Файл скачан. Подключите iPhone и нажмите «Установить».");
    EXPECT_FALSE(jobs()[0].Done);

    {
        std::lock_guard l(a.mu);
        deviceOf(a).device.Connected = true;
        deviceOf(a).device.Problem = "locked";
    }
    auto dl2 = a.addJob("download", "D");
    installDownloaded(a, dl2, p);
    EXPECT_EQ(jobs().size(), 2u);

    {
        std::lock_guard l(a.mu);
        deviceOf(a).device.Problem.clear();
    }
    auto dl3 = a.addJob("download", "D");
    installDownloaded(a, dl3, p);
    waitIdle();
    auto js = jobs();
    ASSERT_EQ(js.size(), 4u);
    EXPECT_EQ(js[3].Kind, "install");
    EXPECT_EQ(js[3].Stage, "done");
    EXPECT_EQ(js[2].Note, "");
}

}  // namespace
}  // namespace velmora
