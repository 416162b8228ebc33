// A phone that breaks its protocols at every step of the watcher's poll and of
// an install. Each fault must come back as an error within a bound well below
// the fixed 30-second I/O deadline, leave no package staged on the phone, and
// the next poll or install must work once the phone behaves again.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "core/app.h"
#include "core/messages.h"
#include "device/afc.h"
#include "device/errors.h"
#include "device/installer.h"
#include "device/messages.h"
#include "device/watcher.h"
#include "support/scratch.h"
#include "support/simdevice.h"
#include "support/zipbuild.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::scratchDir;
using testing::simDevice;

// Must equal the identifier the simulator reports, because the expected device state is compared
// as a whole.
const std::string simUDID = "00008101-000A1B2C3D4E001E";

// Every fault switch of the simulator, off.
json noFaults() {
    // Each group is named with an empty value, so sending this undoes the fault of an earlier row,
    // whichever group it used.
    return {{"usbmux_faults", json::object()},   {"usbmux_overrides", json::object()},
            {"lockdown_faults", json::array()},  {"instproxy_faults", json::array()},
            {"afc_faults", json::array()},       {"install_error", nullptr}};
}

// Keyed by message type, with no count of occurrences: muxFault("ListDevices", {{"type", 1}})
// gives {"usbmux_faults": {"ListDevices": {"type": 1}}}.
json muxFault(const char* type, json effect) { return {{"usbmux_faults", {{type, std::move(effect)}}}}; }
json muxLength(const char* type, int64_t n) { return {{"usbmux_overrides", {{type, {{"$length", n}}}}}}; }
// A fault of the lockdown reply to request; nth counts that request on one connection.
json ldFault(const char* request, json effect, int nth = 0) {
    // effect is a copy, so shared constants such as drop stay unchanged. An nth of 0 is left out
    // of the entry. For example, ldFault("GetValue", drop, 2) gives one entry with drop true,
    // request "GetValue" and nth 2.
    effect["request"] = request;
    if (nth) effect["nth"] = nth;
    return {{"lockdown_faults", json::array({effect})}};
}
json ipFault(const char* command, json effect, int nth = 0) {
    effect["command"] = command;
    if (nth) effect["nth"] = nth;
    // json::array keeps this a list even with a single entry; plain braces around one json value
    // may be read as a copy of it, depending on the compiler.
    return {{"instproxy_faults", json::array({effect})}};
}
json afcFault(const char* op, json effect, int nth = 0) {
    effect["op"] = op;
    if (nth) effect["nth"] = nth;
    return {{"afc_faults", json::array({effect})}};
}

// These effects have no target yet; the fault functions above add the request, command or
// operation they apply to.
const json stall = {{"stall", true}};
const json drop = {{"drop", true}};
const json garbage = {{"garbage", true}};
json truncated(int k) { return {{"truncate", k}}; }
json length(int64_t n) { return {{"length", n}}; }
json merged(json keys) { return {{"merge", std::move(keys)}}; }
json replaced(json v) { return {{"reply", std::move(v)}}; }

// The user's text is one of our Russian messages, not a protocol's raw words.
// A sentence for the user: Russian words in it (it may start with "iPhone"), not the phone's own text.
bool russian(const std::string& text) {
    // In UTF-8 a Russian letter is a lead byte 0xD0 or 0xD1 and a continuation byte from 0x80 to
    // 0xBF: "А" is D0 90, "я" is D1 8F. One such pair is enough. The bound is written as i + 1 <
    // size() because size() - 1 would wrap around on an empty text.
    for (size_t i = 0; i + 1 < text.size(); i++) {
        auto c = static_cast<unsigned char>(text[i]), n = static_cast<unsigned char>(text[i + 1]);
        if ((c == 0xD0 || c == 0xD1) && n >= 0x80 && n <= 0xBF) return true;
    }
    return false;
}

void settle() {
    // Refreshes can still run after pollDevice returns, so the state is final only when their
    // count is 0. The wait is at most about 3000 times 10 ms, or 30 s.
    for (int i = 0; i < 3000 && runningRefreshes() > 0; i++) std::this_thread::sleep_for(10ms);
    // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
    ASSERT_EQ(runningRefreshes(), 0);
}

double secondsSince(clock::time_point t) { return std::chrono::duration<double>(clock::now() - t).count(); }

// One simulator serves the whole suite, so a fault set by one test would reach the next. SetUp
// therefore clears the faults before each test, and the tests clear them again between their two
// passes.
class hostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        registerDeviceMessages();
        sim = std::make_unique<simDevice>();
    }
    static void TearDownTestSuite() { sim.reset(); }
    void SetUp() override { sim->set(noFaults()); }

    static std::vector<std::string> staged() {
        std::vector<std::string> names;
        std::error_code ec;
        // With the error code overload a missing directory gives an empty range instead of an
        // exception, so a fault before the staging directory exists counts as nothing staged.
        for (auto& e : std::filesystem::directory_iterator(sim->afcRoot() + "/PublicStaging", ec))
            names.push_back(e.path().filename().string());
        return names;
    }
    static std::unique_ptr<simDevice> sim;
};
std::unique_ptr<simDevice> hostile::sim;

// How a broken poll shows: the device list failed, the device could not be
// read, or the device is fine and its app list could not be read.
enum class shows { listing, device, apps, ready };

// Each row runs two polls on one app: the first meets the fault under the 2 s limit, the second
// follows once the simulator behaves again. The row's want tells which step the first poll failed
// at, and so which parts of the state document may be filled.
TEST_F(hostile, WatcherPollSurvivesEveryFault) {
    // Short enough for stalls to end quickly, long enough for a healthy pass under sanitizers.
    constexpr auto limit = 2s;
    struct row {
        const char* name;
        json fault;
        shows want;
    };
    // The rows follow the order of a poll. A fault in the device list hides the phone altogether,
    // one from the pair record up to GetValue leaves a phone that is listed but not read, and one
    // from StartService on costs only the app list.
    const row rows[] = {
        {"devices: reply in protocol version 0", muxFault("ListDevices", {{"version", 0}}), shows::listing},
        {"devices: reply of a binary type", muxFault("ListDevices", {{"type", 1}}), shows::listing},
        {"devices: header cut short", muxFault("ListDevices", truncated(9)), shows::listing},
        {"devices: length far past the limit", muxLength("ListDevices", 0xFFFFFFF0), shows::listing},
        {"devices: no answer", muxFault("ListDevices", stall), shows::listing},
        {"pair record: cut short", muxFault("ReadPairRecord", truncated(30)), shows::device},
        {"pair record: no answer", muxFault("ReadPairRecord", stall), shows::device},
        {"connect: reply of a binary type", muxFault("Connect", {{"type", 1}}), shows::device},
        {"QueryType: frame cut short", ldFault("QueryType", truncated(5)), shows::device},
        {"QueryType: length 0", ldFault("QueryType", length(0)), shows::device},
        {"QueryType: length far past the limit", ldFault("QueryType", length(0xFFFFFFF0)), shows::device},
        {"QueryType: longer than what comes", ldFault("QueryType", length(4000)), shows::device},
        {"QueryType: not a plist", ldFault("QueryType", garbage), shows::device},
        {"QueryType: an array", ldFault("QueryType", replaced(json::array({1, 2}))), shows::device},
        {"StartSession: dropped", ldFault("StartSession", drop), shows::device},
        {"StartSession: a string", ldFault("StartSession", replaced("session")), shows::device},
        {"StartSession: TLS flag as text", ldFault("StartSession", merged({{"EnableSessionSSL", "yes"}})),
         shows::device},
        // A key we do not use may have any type.
        {"StartSession: SessionID as data", ldFault("StartSession", merged({{"SessionID", {{"$data", "AAE="}}}})),
         shows::ready},
        {"GetValue in TLS: cut short", ldFault("GetValue", truncated(10)), shows::device},
        {"GetValue in TLS: dropped", ldFault("GetValue", drop), shows::device},
        {"GetValue in TLS: dropped at the second", ldFault("GetValue", drop, 2), shows::device},
        {"GetValue in TLS: not a plist", ldFault("GetValue", garbage), shows::device},
        {"GetValue in TLS: Value as integer", ldFault("GetValue", merged({{"Value", 5}})), shows::device},
        {"GetValue in TLS: no answer", ldFault("GetValue", stall), shows::device},
        {"StartService: Port as text", ldFault("StartService", merged({{"Port", "49300"}})), shows::apps},
        {"StartService: no answer", ldFault("StartService", stall), shows::apps},
        {"Browse: cut short", ipFault("Browse", truncated(12)), shows::apps},
        {"Browse: length 0", ipFault("Browse", length(0)), shows::apps},
        {"Browse: not a plist at the end", ipFault("Browse", garbage, 2), shows::apps},
        {"Browse: a string", ipFault("Browse", replaced("apps")), shows::apps},
        {"Browse: Status as integer at the end", ipFault("Browse", merged({{"Status", 5}}), 2), shows::apps},
        {"Browse: Error as integer", ipFault("Browse", merged({{"Error", 5}})), shows::apps},
        {"Browse: no answer", ipFault("Browse", stall), shows::apps},
        {"Browse: dropped", ipFault("Browse", drop), shows::apps},
    };
    // The complete device state of a healthy phone. Rows that lose only the app list must match it
    // too, so a failure there may not disturb what was already read. The model "iPhone14,5"
    // appears beside its table name "iPhone 13".
    const json ready = {{"connected", true},
                        {"udid", simUDID},
                        {"name", "Velmora Test iPhone"},
                        {"ios", "17.5.1"},
                        {"model", "iPhone14,5"},
                        {"modelName", "iPhone 13"},
                        {"free", 52000000000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // A new app for each row, so results of an earlier row cannot hide a fault or look like a
        // recovery.
        app a;
        registerDeviceWatcher(a);
        // Both parts come from one buildState call, so they describe the same moment.
        auto state = [&] {
            json s = buildState(a);
            return std::pair{s["device"], s["installed"]};
        };

        sim->set(r.fault);
        auto [ctx, cancel] = withTimeout(context::background(), limit);
        auto started = clock::now();
        pollDevice(a, ctx);
        // Settling comes before cancel, so a refresh that still uses this context ends through the
        // fault or the deadline and not through the cancellation.
        settle();
        cancel();
        // Leaves several seconds beyond the limit for slow builds, yet a step that ignored the
        // context and waited for its own 30-second deadline would exceed it.
        EXPECT_LT(secondsSince(started), 10.0);
        auto [device, installed] = state();
        switch (r.want) {
        case shows::listing:
            // An exact match: without a device list there is no phone to describe, so no
            // identifier or name may appear.
            EXPECT_EQ(device, json({{"connected", false}, {"problem", "other"}}));
            break;
        case shows::device:
            // The phone was listed, so it counts as connected although reading it failed. The name
            // must be absent even if some values arrived before the fault, as when the second
            // GetValue is dropped.
            EXPECT_EQ(device["connected"], true) << device;
            EXPECT_EQ(device["problem"], "other") << device;
            EXPECT_FALSE(device.value("detail", "").empty()) << device;
            EXPECT_FALSE(device.contains("name")) << device;
            EXPECT_TRUE(installed.is_null());
            break;
        case shows::apps:
            EXPECT_EQ(device, ready);
            EXPECT_TRUE(installed.is_null()) << installed;
            break;
        case shows::ready:
            EXPECT_EQ(device, ready);
            EXPECT_TRUE(installed.is_object()) << installed;
            break;
        }
        {
            // The loading flag must be cleared after a failed refresh as well as a good one. The
            // inner scope releases the mutex before the next poll.
            std::lock_guard l(a.mu);
            EXPECT_FALSE(deviceOf(a).installedLoading);
        }

        // The phone behaves again: the next look at it (due a few seconds later) sees all of it.
        sim->set(noFaults());
        {
            std::lock_guard l(a.mu);
            // Moving both recorded times into the past makes the device check and the app list due
            // at once, without real waiting.
            deviceOf(a).devCheck -= 5s;
            deviceOf(a).installedAt -= 11s;
        }
        pollDevice(a);
        settle();
        std::tie(device, installed) = state();
        // The same app must now hold the full state, so the problem and detail left by the fault
        // have to disappear.
        EXPECT_EQ(device, ready);
        EXPECT_TRUE(installed.is_object()) << installed;
    }
}

// Where a failed install stopped, told by the error's identity.
enum class failedAt { link, upload, install, phoneSaid };

// Each row installs twice: once with the fault under the 3 s limit, then on a healthy phone. The
// type of the error tells the phase: deviceLinkError before the upload, uploadError during it,
// installLinkError when the installation's replies break, and installError when the phone itself
// refuses.
TEST_F(hostile, InstallSurvivesEveryFault) {
    constexpr auto limit = 3s;
    installWaits waits;
    // Kept short so that this wait and the limit, 3 s each, together stay well inside the 12 s
    // checked below.
    waits.cleanup = 3s;
    struct row {
        const char* name;
        json fault;
        failedAt want;
    };
    // The last argument chooses the occurrence. For StartService, 1 is the file service and 2 the
    // installation service, so one request type covers both steps; for Install it counts the
    // replies, which puts the fault at the start, during progress or at the end.
    const row rows[] = {
        {"devices: reply in protocol version 0", muxFault("ListDevices", {{"version", 0}}), failedAt::link},
        {"pair record: no answer", muxFault("ReadPairRecord", stall), failedAt::link},
        {"connect: header cut short", muxFault("Connect", truncated(12)), failedAt::link},
        {"QueryType: not a plist", ldFault("QueryType", garbage), failedAt::link},
        {"StartSession: length 0", ldFault("StartSession", length(0)), failedAt::link},
        {"StartSession: dropped", ldFault("StartSession", drop), failedAt::link},
        {"StartService in TLS: cut short", ldFault("StartService", truncated(20)), failedAt::link},
        {"StartService: file service Port as text", ldFault("StartService", merged({{"Port", "x"}}), 1),
         failedAt::link},
        {"StartService: installation service without answer", ldFault("StartService", stall, 2), failedAt::link},
        {"file service: mkdir dropped", afcFault("mkdir", drop), failedAt::upload},
        {"file service: open refused", afcFault("open", {{"status", 10}}), failedAt::upload},
        {"file service: write dropped", afcFault("write", drop), failedAt::upload},
        {"file service: write without answer", afcFault("write", stall), failedAt::upload},
        {"file service: write refused", afcFault("write", {{"status", 7}}), failedAt::upload},
        {"file service: close with wrong magic", afcFault("close", {{"bad_magic", true}}), failedAt::upload},
        {"Install: first reply cut short", ipFault("Install", truncated(8), 1), failedAt::install},
        {"Install: progress not a plist", ipFault("Install", garbage, 3), failedAt::install},
        {"Install: progress an array", ipFault("Install", replaced(json::array({"x"})), 2), failedAt::install},
        {"Install: length far past the limit", ipFault("Install", length(0xFFFFFFF0), 2), failedAt::install},
        {"Install: progress without answer", ipFault("Install", stall, 4), failedAt::install},
        {"Install: dropped", ipFault("Install", drop, 1), failedAt::install},
        // The twelfth reply is "Complete" after eleven progress replies.
        {"Install: Status of the end as integer", ipFault("Install", merged({{"Status", 5}}), 12),
         failedAt::install},
        {"Install: Error as integer", ipFault("Install", merged({{"Error", 5}}), 3), failedAt::install},
        {"Install: the phone refuses", {{"install_error", {{"Error", "APIInternalError"}, {"after_percent", 30}}}},
         failedAt::phoneSaid},
    };
    scratchDir dir;
    testing::ipaSpec spec;
    spec.bundleID = "ru.example.Hostile";
    std::string path = testing::writeIPA((dir / "h.ipa").string(), spec);
    // One package and one open reader serve all the rows, so a failed install must leave the
    // reader usable for the next one.
    auto f = fileReaderAt::open(path);
    ASSERT_TRUE(f.ok());
    auto size = f.value->size();
    ASSERT_TRUE(size.ok());

    // Only the latest stage is kept, so after a failure it shows how far the install got. It stays
    // empty if no stage was reported.
    auto install = [&](const context& ctx, std::string& lastStage) {
        return installIPA(*f.value, size.value, [&](const std::string& stage, int) { lastStage = stage; }, ctx,
                          waits);
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        sim->set(r.fault);
        auto [ctx, cancel] = withTimeout(context::background(), limit);
        std::string stage;
        auto started = clock::now();
        error err = install(ctx, stage);
        cancel();
        EXPECT_LT(secondsSince(started), 12.0);
        // An error converts to false when there is none. ADD_FAILURE does not leave the test, and
        // continue skips the checks that need an error, so the other rows still run.
        if (!err) {
            ADD_FAILURE() << "reported success, last stage " << stage;
            continue;
        }
        EXPECT_NE(stage, "done");
        std::string text = friendly(err);
        EXPECT_TRUE(russian(text)) << text << " <- " << err.message();
        switch (r.want) {
        case failedAt::link:
            EXPECT_NE(as<deviceLinkError>(err), nullptr) << err.message();
            // The stage may still be empty, since the fault can strike before the first report,
            // but it must not have reached "upload".
            EXPECT_TRUE(stage.empty() || stage == "connect") << stage;
            break;
        case failedAt::upload:
            EXPECT_NE(as<uploadError>(err), nullptr) << err.message();
            break;
        case failedAt::install:
            EXPECT_NE(as<installLinkError>(err), nullptr) << err.message();
            // A broken reply must leave the stage at "install", even when it is the twelfth one,
            // which should have announced the end.
            EXPECT_EQ(stage, "install");
            break;
        case failedAt::phoneSaid:
            // ASSERT and not EXPECT, because the next line dereferences the pointer.
            ASSERT_NE(as<installError>(err), nullptr) << err.message();
            EXPECT_EQ(as<installError>(err)->Code, "APIInternalError");
            break;
        }
        // Checked for each row, also those that fail before the upload. Comparing whole lists
        // makes a failure print the names left behind.
        EXPECT_EQ(staged(), std::vector<std::string>{});

        sim->set(noFaults());
        stage.clear();
        // No deadline this time: the install has to finish because nothing from the failed attempt
        // stands in its way.
        err = install(context::background(), stage);
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(stage, "done");
        EXPECT_EQ(staged(), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace velmora
