// The device watcher against the simulated iPhone: device selection, problem
// codes, the installed-app list and the state sections it publishes.
#include <gtest/gtest.h>

#include <thread>

#include "core/app.h"
#include "core/messages.h"
#include "device/errors.h"
#include "device/messages.h"
#include "device/installation_proxy.h"
#include "device/watcher.h"
#include "platform/device_help.h"
#include "support/simdevice.h"

using namespace velmora;
using velmora::testing::simDevice;
using namespace std::chrono_literals;

namespace {

const std::string simUDID = "00008101-000A1B2C3D4E001E";

// Waits until no refresh thread runs (they hold a reference to the app).
void settle() {
    // At most 3000 waits of 10 ms, about 30 seconds, so a stuck refresh fails the test and does
    // not hang it.
    for (int i = 0; i < 3000 && runningRefreshes() > 0; i++) std::this_thread::sleep_for(10ms);
    // ASSERT returns from this function only. The failure is recorded, but the caller carries on.
    ASSERT_EQ(runningRefreshes(), 0);
}

// An app with the device watcher registered, driven by hand one pass at a time. The destructor
// waits for refresh threads before the app member is destroyed, since they still refer to it.
// Tests release a.mu before they call state() or pass().
struct watched {
    app a;
    watched() { registerDeviceWatcher(a); }
    ~watched() { settle(); }
    // Cuts the full state down to the members the watcher is tested on, so other sections cannot
    // disturb the comparisons.
    json state() {
        json d = buildState(a);
        return json{{"device", d["device"]},
                    {"deviceSession", d["deviceSession"]},
                    {"installed", d["installed"]},
                    {"deviceAdvice", d["deviceAdvice"]}};
    }
    // One pass, then the refresh it may have started.
    json pass() {
        pollDevice(a);
        // Without this wait the state could be built before the refresh thread has stored its
        // list.
        settle();
        return state();
    }
};

// What a healthy device looks like in the state. Tests compare the whole object, so a leftover
// "problem" or "detail" member fails them too.
json readyDevice() {
    return json{{"connected", true},
                {"udid", simUDID},
                {"name", "Velmora Test iPhone"},
                {"ios", "17.5.1"},
                {"model", "iPhone14,5"},
                {"modelName", "iPhone 13"},
                {"free", 52000000000}};
}

}  // namespace

// Follows one phone through its life: attached and listed, left alone while the data is fresh,
// listed again when it is old, unplugged, and at last without a daemon.
TEST(WatcherSim, AttachListUnplug) {
    simDevice::options o;
    o.config = {{"apps",
                 {{{"CFBundleIdentifier", "ru.Example.Bank"}, {"CFBundleShortVersionString", "3.1"}},
                  {{"CFBundleIdentifier", "com.example.Offloaded"}, {"IsDemotedApp", true}},
                  {{"CFBundleIdentifier", "com.example.Coming"}, {"IsPlaceholder", true}},
                  {{"CFBundleIdentifier", "org.example.NoVersion"}},
                  {{"CFBundleIdentifier", "com.apple.Maps"}, {"ApplicationType", "System"}}}},
                {"browse_chunk", 1},
                {"browse_always_placeholders", true},
                {"browse_list_in_complete", true}};
    simDevice sim(o);
    watched w;
    // Before the first pass there is no "problem" member: not connected yet is different from
    // having looked and found nothing.
    EXPECT_EQ(w.state()["device"], json({{"connected", false}}));

    auto s = w.pass();
    EXPECT_EQ(s["device"], readyDevice());
    EXPECT_EQ(s["deviceAdvice"], "");
    EXPECT_EQ(s["deviceSession"], 1);
    // Five apps go in and two come out: the offloaded one, the placeholder and the system app are
    // left out. Ids are lowercased, so "ru.Example.Bank" becomes "ru.example.bank", and an app
    // without a version gets an empty string.
    EXPECT_EQ(s["installed"], json({{"org.example.noversion", ""}, {"ru.example.bank", "3.1"}}));
    // Key order of the device member is fixed.
    std::vector<std::string> keys;
    for (auto& [k, v] : s["device"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"connected", "udid", "name", "ios", "model", "modelName", "free"}));

    // A healthy device is not queried again, and the list is not refreshed within 10 seconds.
    auto sessions = sim.events("lockdown", "StartSession").size();
    // Counts taken after the first pass are the baseline; a second pass that asked the phone again
    // would raise them.
    auto browses = sim.events("instproxy", "Browse").size();
    EXPECT_EQ(browses, 1u);
    w.pass();
    EXPECT_EQ(sim.events("lockdown", "StartSession").size(), sessions);
    EXPECT_EQ(sim.events("instproxy", "Browse").size(), browses);
    // After 10 seconds it is.
    {
        std::lock_guard l(w.a.mu);
        // Moving the stamp back 11 seconds puts the list past its 10-second limit without
        // sleeping. The lock is needed because refresh threads use the same fields.
        deviceOf(w.a).installedAt -= 11s;
    }
    w.pass();
    EXPECT_EQ(sim.events("instproxy", "Browse").size(), browses + 1);

    // Unplugged.
    sim.set({{"devices", json::array()}});
    s = w.pass();
    EXPECT_EQ(s["device"], json({{"connected", false}, {"problem", "no_device"}}));
    // Going from a phone to no phone is a change of selection, so the session rises from 1 to 2.
    // The installed list becomes null, which means unknown, not an empty phone.
    EXPECT_EQ(s["deviceSession"], 2);
    EXPECT_TRUE(s["installed"].is_null());

    // Daemon gone: the session stays when no device was selected.
    sim.stop();
    velmora::testing::scratchDir dir;
    velmora::testing::envVar env("USBMUXD_SOCKET_ADDRESS", (dir / "gone").string());
    s = w.pass();
    EXPECT_EQ(s["device"], json({{"connected", false}, {"problem", "no_usbmuxd"}}));
    EXPECT_EQ(s["deviceSession"], 2);
    // The advice names what is missing on this system.
#ifdef __APPLE__
    EXPECT_EQ(s["deviceAdvice"], "Нет драйвера Apple — установите компоненты вверху.");
#else
    EXPECT_NE(std::string(s["deviceAdvice"]).find("sudo apt install usbmuxd"), std::string::npos) << s;
#endif
}

TEST(WatcherSim, ProblemsAreRecheckedUntilTheyClear) {
    struct tc {
        const char* name;
        json problem;
        std::string code, detail;
    };
    // The known problems repeat their code as the detail. A refused tunnel has no code of its own,
    // so it becomes "other" and the detail carries the error text.
    for (const auto& c : {tc{"waits for trust", {{"device_host_id", "OTHER"}}, "not_trusted", "not_trusted"},
                          tc{"locked", {{"lockdown_errors", {{"StartSession", "PasswordProtected"}}}}, "locked", "locked"},
                          tc{"not paired", {{"paired", false}}, "not_paired", "not_paired"},
                          tc{"tunnel refused", {{"connect_refuse_ports", {62078}}}, "other",
                             "usbmux connect refused (3)"}}) {
        SCOPED_TRACE(c.name);
        simDevice::options o;
        o.config = c.problem;
        simDevice sim(o);
        watched w;
        auto s = w.pass();
        EXPECT_EQ(s["device"], json({{"connected", true}, {"udid", simUDID}, {"problem", c.code}, {"detail", c.detail}}));
        EXPECT_TRUE(s["installed"].is_null());
        // While the phone has a problem, the app list must not even be asked for.
        EXPECT_EQ(sim.events("instproxy").size(), 0u);

        // The user fixes it; the next query comes only 4 seconds after the last one.
        sim.set({{"device_host_id", nullptr}, {"lockdown_errors", json::object()}, {"paired", true},
                 {"connect_refuse_ports", json::array()}});
        auto pairReads = sim.events("usbmux", "ReadPairRecord").size();
        s = w.pass();
        // The phone is fine by now, but the old problem is still shown and no pair record is read:
        // the pass came too soon after the last query.
        EXPECT_EQ(s["device"]["problem"], c.code);
        EXPECT_EQ(sim.events("usbmux", "ReadPairRecord").size(), pairReads);
        {
            std::lock_guard l(w.a.mu);
            // Five seconds back is past the 4-second pause, so the next pass queries again.
            deviceOf(w.a).devCheck -= 5s;
        }
        s = w.pass();
        EXPECT_EQ(s["device"], readyDevice());
        // A problem that clears is not a change of device, so the session number stays.
        EXPECT_EQ(s["deviceSession"], 1);
        EXPECT_TRUE(s["installed"].is_object());
    }
}

TEST(WatcherSim, FreeSpaceIsReadAgainAfterAnInstall) {
    simDevice sim;
    watched w;
    sim.set(json{{"free_bytes", 3000000000}});
    EXPECT_EQ(w.pass().at("device").at("free"), 3000000000);
    sim.set(json{{"free_bytes", 2000000000}});
    EXPECT_EQ(w.pass().at("device").at("free"), 3000000000);  // not on every poll
    {
        std::lock_guard l(w.a.mu);
        // A zero time point marks the value as never read, so the next pass fetches it. Until then
        // the stored 3000000000 is kept although the phone already reports 2000000000.
        deviceOf(w.a).freeAt = {};  // what an install's end does
    }
    EXPECT_EQ(w.pass().at("device").at("free"), 2000000000);
    // A phone that does not tell its free space shows none, and is still ready.
    sim.set(json{{"free_bytes", nullptr},
                 {"domains", {{"com.apple.disk_usage", {{"AmountDataAvailable", nullptr}, {"TotalDataAvailable", nullptr}}}}},
                 {"devices", json::array()}});
    // This pass sees the phone gone. The next one then selects it afresh and queries it again, and
    // does not keep the free space read earlier.
    w.pass();
    sim.set(json{{"devices", nullptr}});
    json d = w.pass().at("device");
    EXPECT_FALSE(d.contains("free")) << d;
    EXPECT_EQ(d.value("problem", ""), "");
}

TEST(WatcherSim, InstallPausesTheWatcher) {
    simDevice sim;
    watched w;
    {
        std::lock_guard l(w.a.mu);
        // Set before the first pass, so the test can tell selecting a device, which still happens,
        // from talking to it, which has to wait.
        w.a.installing = true;
    }
    auto s = w.pass();
    EXPECT_EQ(s["deviceSession"], 1);  // the device is selected,
    EXPECT_EQ(s["device"], json({{"connected", false}}));  // but neither queried
    EXPECT_EQ(sim.events("lockdown").size(), 0u);           // nor listed
    {
        std::lock_guard l(w.a.mu);
        w.a.installing = false;
    }
    s = w.pass();
    EXPECT_EQ(s["device"], readyDevice());
    EXPECT_TRUE(s["installed"].is_object());
}

// Calls refreshInstalled directly with a session and stamp taken beforehand, then checks what it
// may write when the app has changed in the meantime.
TEST(WatcherSim, RefreshStoresOnlyCurrentResults) {
    simDevice sim;
    watched w;
    w.pass();
    usbDevice dev{7, simUDID, "USB"};
    auto old = w.state()["installed"];
    ASSERT_TRUE(old.is_object());
    // The phone now lists a different app than the map planted below, so the result shows whether
    // the refresh stored its list.
    sim.set({{"apps", {{{"CFBundleIdentifier", "ru.example.New"}, {"CFBundleShortVersionString", "1"}}}}});

    struct tc {
        const char* name;
        int sessionDelta;       // the device changed meanwhile
        bool stampMoved;        // an install cleared the stamp meanwhile
        bool installing;        // an install runs now
        bool stored, loadingCleared;
    };
    // With another session or a moved stamp the refresh is outdated and must leave even the
    // loading flag alone. During an install it is still the current one: it drops its list but
    // clears the flag.
    for (const auto& c : {tc{"device swapped", 1, false, false, false, false},
                          tc{"stamp moved", 0, true, false, false, false},
                          tc{"install running", 0, false, true, false, true},
                          tc{"current", 0, false, false, true, true}}) {
        SCOPED_TRACE(c.name);
        clock::time_point stamp;
        uint64_t session;
        {
            std::lock_guard l(w.a.mu);
            stamp = deviceOf(w.a).installedAt = clock::now() - 1s;
            // Session and stamp are copied before the changes below. In the first case the refresh
            // gets session 1 while the app is already at 2, as if the phone had been swapped
            // during the listing.
            session = deviceOf(w.a).deviceSession;
            deviceOf(w.a).installedLoading = true;
            w.a.installing = c.installing;
            deviceOf(w.a).installed = std::make_shared<const installedApps>(installedApps{{"ru.example.bank", "old"}});
            deviceOf(w.a).deviceSession += c.sessionDelta;
            if (c.stampMoved) deviceOf(w.a).installedAt = {};
        }
        // Runs on the test's own thread, with the mutex released, in place of the thread a poll
        // would start.
        refreshInstalled(w.a, dev, session, stamp);
        std::lock_guard l(w.a.mu);
        const installedApps want = c.stored ? installedApps{{"ru.example.new", "1"}} : installedApps{{"ru.example.bank", "old"}};
        EXPECT_EQ(*deviceOf(w.a).installed, want);
        EXPECT_EQ(deviceOf(w.a).installedLoading, !c.loadingCleared);
        // Takes the increment back, so the next case starts from the session the phone really has.
        deviceOf(w.a).deviceSession -= c.sessionDelta;
        w.a.installing = false;
    }

    // A failed listing keeps the old map and marks the attempt.
    sim.set({{"browse_error", {{"Error", "DeviceBusy"}, {"ErrorDescription", "try later"}}}});
    auto failed = listInstalled(dev);
    ASSERT_NE(as<installError>(failed.err), nullptr) << failed.err.message();
    EXPECT_EQ(as<installError>(failed.err)->Code, "DeviceBusy");
    EXPECT_EQ(failed.err.message(), "DeviceBusy: try later");
    clock::time_point stamp;
    uint64_t session;
    {
        std::lock_guard l(w.a.mu);
        stamp = deviceOf(w.a).installedAt = clock::now() - 20s;
        session = deviceOf(w.a).deviceSession;
        deviceOf(w.a).installedLoading = true;
    }
    refreshInstalled(w.a, dev, session, stamp);
    std::lock_guard l(w.a.mu);
    // This map was stored by the last case of the table; the failed listing must not touch it.
    EXPECT_EQ(*deviceOf(w.a).installed, (installedApps{{"ru.example.new", "1"}}));
    EXPECT_FALSE(deviceOf(w.a).installedLoading);
    // A failed attempt also renews the stamp, from 20 seconds ago to now, so a failing phone is
    // not asked again on the very next poll.
    EXPECT_GT(deviceOf(w.a).installedAt, stamp);
}

TEST(WatcherSim, DeviceSwapResetsEverything) {
    simDevice sim;
    watched w;
    w.pass();
    {
        std::lock_guard l(w.a.mu);
        EXPECT_EQ(deviceOf(w.a).deviceSession, 1u);
    }
    // Same phone, other attachment handle: a different device record.
    sim.set({{"device_id", 9}});
    // Polls without waiting for the refresh: the new session and device record must be in place as
    // soon as pollDevice returns.
    pollDevice(w.a);
    {
        std::lock_guard l(w.a.mu);
        EXPECT_EQ(deviceOf(w.a).deviceSession, 2u);
        EXPECT_EQ(deviceOf(w.a).deviceUSB, (usbDevice{9, simUDID, "USB"}));
    }
    settle();
    EXPECT_EQ(w.state()["deviceSession"], 2);
    EXPECT_EQ(w.state()["device"], readyDevice());
}

// Codes follow the identity of the error, through any depth of wrapping, and not its text: a new
// error that merely reads "not_trusted" is "other".
TEST(Watcher, ProblemCodes) {
    struct tc {
        error err;
        std::string want;
    };
    for (const auto& c : {tc{errNoUsbmuxd, "no_usbmuxd"}, tc{errNoDevice, "no_device"}, tc{errNotPaired, "not_paired"},
                          tc{wrap("open: %w", errLocked), "locked"}, tc{wrap("a: %w", wrap("b: %w", errNotTrusted)), "not_trusted"},
                          tc{newError("not_trusted"), "other"}, tc{newError("read: i/o timeout"), "other"}}) {
        EXPECT_EQ(problemCode(c.err), c.want) << c.err.message();
    }
}

TEST(Watcher, ConnectionProblemsInMessagesTakeTheSystemsAdvice) {
    // The message of a failed action says what the device panel says for the same problem.
    registerDeviceMessages();
    // The wrapped error checks that friendly looks through the "open: " prefix and gives the plain
    // advice.
    for (const auto& [err, code] : {std::pair{errNoUsbmuxd, "no_usbmuxd"}, std::pair{errNotPaired, "not_paired"},
                                    std::pair{wrap("open: %w", errNotTrusted), "not_trusted"}})
        EXPECT_EQ(friendly(err), platform::deviceAdvice(code)) << code;
}
