// "/api/phone-apps" and "/phone-icon" of the real program against a hostile
// simulated phone: a list that never ends and icons that are huge pages of
// markup. The program answers in bounded time and memory and serves none of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/json.h"
#include "support/raw_http.h"
#include "support/simdevice.h"
#include "support/velmora_process.h"

using namespace velmora::testing;
using namespace std::chrono_literals;
using json = nlohmann::json;  // documents compare regardless of key order

namespace {

// The program's resident memory: the most seen while fn ran, and after it.
struct memoryTrace {
    long before = 0, peak = 0, after = 0;  // KiB
};

// The peak is sampled every 20 ms, so a shorter spike can be missed. It starts at the value from
// before, so the growth computed from it is never negative.
template <class F>
memoryTrace traceMemory(pid_t pid, F fn) {
    memoryTrace t;
    t.before = t.peak = procStatusKiB(pid, "VmRSS");
    std::atomic<bool> stop{false};
    std::thread sampler([&] {
        while (!stop) {
            t.peak = std::max(t.peak, procStatusKiB(pid, "VmRSS"));
            std::this_thread::sleep_for(20ms);
        }
    });
    fn();
    stop = true;
    // The sampler writes t.peak until it ends, so the join has to come before the result is
    // returned.
    sampler.join();
    // Gives the program half a second to release memory before the last reading.
    std::this_thread::sleep_for(500ms);
    t.after = procStatusKiB(pid, "VmRSS");
    return t;
}

// The order of the members matters: v is started with the socket path of sim and the folder dir,
// so both must exist first.
struct hostilePhone {
    scratchDir dir;
    simDevice sim;
    velmoraProcess v;
    int64_t session = -1;

    explicit hostilePhone(json config)
        : sim(simDevice::options{"modern", std::move(config)}),
          v(dir.path().string(), {"USBMUXD_SOCKET_ADDRESS=" + sim.socketPath()}) {
        // Ready means connected with no problem reported. The is_object test comes first because
        // value() throws on anything but an object.
        auto s = v.waitState([](const json& s) {
            return s["device"].is_object() && s["device"].value("connected", false) && !s["device"].contains("problem");
        });
        if (!s["deviceSession"].is_number()) throw std::runtime_error("the phone never became ready");
        session = s["deviceSession"];
    }

    // The session number ties the request to the phone seen at startup. The timeout is what turns
    // a program that never answers into a test failure.
    httpReply phoneApps(long timeoutMs) {
        return httpRequest("POST", v.base() + "/api/phone-apps",
                           json{{"deviceSession", session}, {"profile", ""}}.dump(),
                           {"X-Token: " + v.token(), "Content-Type: application/json"}, timeoutMs);
    }
};

json storeApp(int n) {
    // The bundle id and the store id both follow from n: app 3 is ru.hostile.app3 with itemId
    // 5003.
    return {{"CFBundleIdentifier", "ru.hostile.app" + std::to_string(n)},
            {"CFBundleName", "App " + std::to_string(n)},
            {"iTunesMetadata", {{"$plist", {{"itemId", 5000 + n}}}}}};
}

}  // namespace

TEST(PhoneBinary, EndlessListIsCutAtItsLimits) {
    hostilePhone h({{"browse_endless", true}, {"browse_chunk", 100}});
    httpReply r;
    auto started = std::chrono::steady_clock::now();
    auto mem = traceMemory(h.v.pid(), [&] { r = h.phoneApps(70000); });
    auto took = std::chrono::steady_clock::now() - started;
    std::printf("endless list: %.1f s, RSS %ld KiB before, peak %ld KiB, %ld KiB after\n",
                std::chrono::duration<double>(took).count(), mem.before, mem.peak, mem.after);
    ASSERT_EQ(r.status, 200) << "no answer within 70 s";
    json got = json::parse(r.body, nullptr, false);
    // The refusal is an ordinary 200 reply; only "ok" and "error" tell that the list was cut off.
    EXPECT_EQ(got["ok"], false) << r.body;
    EXPECT_EQ(got["error"], "iPhone прислал список приложений без конца. Отключите iPhone, подключите снова и повторите.");
    if (residentBoundsApply) {
        // The values are in KiB, so the peak may grow by less than 100 MiB.
        EXPECT_LT(mem.peak - mem.before, 100 * 1024);
    }
    // The phone is still usable for a list that ends.
    h.sim.set({{"browse_endless", false}});
    // Uses the same process and session number, so the refusal must not have ended either.
    EXPECT_EQ(json::parse(h.phoneApps(30000).body)["ok"], true);
}

TEST(PhoneBinary, IconsThatAreNotPicturesAreRefused) {
    json apps = json::array();
    for (int n = 0; n < 20; n++) apps.push_back(storeApp(n));
    // Each icon is 30 << 20 bytes, 30 MiB, so the 20 apps offer 600 MiB in all. Keeping them would
    // break the 64 MiB bound on growth checked at the end.
    hostilePhone h({{"apps", apps},
                    {"icons_junk", {{"size", 30 << 20}, {"head", "<html><script>alert(document.cookie)</script>"}}}});
    httpReply r;
    auto mem = traceMemory(h.v.pid(), [&] { r = h.phoneApps(120000); });
    std::printf("hostile icons: RSS %ld KiB before, peak %ld KiB, %ld KiB after\n", mem.before, mem.peak, mem.after);
    ASSERT_EQ(r.status, 200);
    json got = json::parse(r.body, nullptr, false);
    ASSERT_EQ(got["ok"], true) << r.body.substr(0, 300);
    // A refused icon doesn't cost the app its place in the list.
    EXPECT_EQ(got["apps"].size(), 20u);
    for (auto& a : got["apps"]) EXPECT_FALSE(a.contains("icon")) << a.dump();
    // Asks for the icon of a listed app directly, since leaving it out of the list alone would not
    // show that the bytes can't be fetched.
    auto icon = h.v.raw("GET", "/phone-icon?t=" + h.v.token() + "&bundle=ru.hostile.app3");
    EXPECT_EQ(icon.status, 404) << icon.headers["content-type"];
    if (residentBoundsApply) {
        EXPECT_LT(mem.after - mem.before, 64 * 1024);
    }
}
