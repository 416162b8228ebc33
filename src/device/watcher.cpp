#include "device/watcher.h"

#include <atomic>
#include <thread>

#include "base/log.h"
#include "device/compat.h"
#include "device/errors.h"
#include "device/installation_proxy.h"
#include "device/lockdown.h"
#include "device/models.h"
#include "device/usbmux.h"
#include "platform/device_help.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

constexpr auto pollEvery = 2s;
constexpr auto recheckProblemAfter = 4s;
constexpr auto refreshInstalledAfter = 10s;
constexpr auto refreshFreeAfter = 30s;

std::atomic<int> refreshThreads{0};

bool olderThan(clock::time_point stamp, clock::duration d, clock::time_point now) {
    return stamp == clock::time_point{} || now - stamp > d;
}

// With mu held: a different device resets everything known about the old one.
void selectDevice(deviceFields& d, const usbDevice& found) {
    if (found == d.deviceUSB) return;
    d.deviceUSB = found;
    d.deviceSession++;
    d.device = deviceInfo{};
    d.devCheck = {};
    d.freeAt = {};
    d.installed.reset();
    d.installedAt = {};
    d.installedLoading = false;
    d.phoneIcons.reset();
}

}  // namespace

int runningRefreshes() { return refreshThreads.load(); }

std::string problemCode(const error& err) {
    if (is(err, errNoUsbmuxd)) return "no_usbmuxd";
    if (is(err, errNoDevice)) return "no_device";
    if (is(err, errNotPaired)) return "not_paired";
    if (is(err, errLocked)) return "locked";
    if (is(err, errNotTrusted)) return "not_trusted";
    return "other";
}

deviceInfo queryDevice(const usbDevice& dev, const context& ctx) {
    deviceInfo info;
    info.Connected = true;
    info.UDID = dev.UDID;
    auto ld = openLockdown(dev, ctx);
    if (!ld.ok()) {
        info.Problem = problemCode(ld.err);
        info.Detail = ld.err.message();
        return info;
    }
    // A value the phone says it lacks stays empty. A broken answer makes the
    // device a problem: a healthy device is not asked again, so what was not
    // read now would be missing for the whole attachment.
    error failed;
    auto value = [&](const char* key, std::string& into) {
        if (failed) return;
        auto r = ld.value.request({{"Request", "GetValue"}, {"Key", key}});
        if (r.err) {
            if (r.value.empty()) failed = r.err;  // no answer at all
            return;
        }
        auto it = r.value.find("Value");
        if (it == r.value.end()) return;
        if (auto s = it->second.asString())
            into = *s;
        else
            failed = newError(std::string("lockdown: ") + key + " is not a string");
    };
    value("DeviceName", info.Name);
    value("ProductVersion", info.IOS);
    value("ProductType", info.Model);
    if (failed) {
        ld.value.close();
        info.Name = info.IOS = info.Model = "";
        info.Problem = problemCode(failed);
        info.Detail = failed.message();
        return info;
    }
    // The free space is a figure to show, not a condition of a working phone.
    if (auto free = freeSpace(ld.value); free.ok() && free.value) info.Free = static_cast<int64_t>(*free.value);
    ld.value.close();
    return info;
}

int64_t readFreeSpace(const usbDevice& dev, const context& ctx) {
    auto ld = openLockdown(dev, ctx);
    if (!ld.ok()) return -1;
    auto free = freeSpace(ld.value);
    ld.value.close();
    return free.ok() && free.value ? static_cast<int64_t>(*free.value) : -1;
}

void refreshInstalled(app& a, const usbDevice& dev, uint64_t session, clock::time_point stamp, const context& ctx) {
    auto apps = listInstalled(dev, ctx);
    error failed;
    {
        std::lock_guard l(a.mu);
        deviceFields& d = deviceOf(a);
        // A listing of a device that is gone, or one an install has made old, is dropped.
        if (d.deviceSession != session || d.installedAt != stamp) return;
        d.installedLoading = false;
        if (a.installing) return;
        d.installedAt = clock::now();
        if (apps.ok())
            d.installed = std::make_shared<const installedApps>(std::move(apps.value));
        else
            failed = apps.err;
    }
    if (failed) logf("installed apps: {}", failed.message());
}

void pollDevice(app& a, const context& ctx) {
    auto found = firstDevice(ctx);
    usbDevice dev = found.ok() ? found.value : usbDevice{};
    std::unique_lock l(a.mu);
    deviceFields& d = deviceOf(a);
    selectDevice(d, dev);
    if (!found.ok()) {
        d.device = deviceInfo{};
        d.device.Problem = problemCode(found.err);
        return;
    }
    if (a.installing) return;  // an install owns the device meanwhile
    uint64_t session = d.deviceSession;
    // A healthy device is queried once per attachment; one with a problem again every few seconds.
    if ((!d.device.Connected || !d.device.Problem.empty()) && olderThan(d.devCheck, recheckProblemAfter, clock::now())) {
        l.unlock();
        deviceInfo info = queryDevice(dev, ctx);
        l.lock();
        if (d.deviceSession != session) return;  // cannot happen from this loop alone; stay safe
        d.device = info;
        d.devCheck = d.freeAt = clock::now();
    }
    // The free space changes with every install and with what the user does on the phone.
    if (d.device.Connected && d.device.Problem.empty() && olderThan(d.freeAt, refreshFreeAfter, clock::now())) {
        d.freeAt = clock::now();
        l.unlock();
        int64_t free = readFreeSpace(dev, ctx);
        l.lock();
        if (d.deviceSession != session || a.installing) return;
        if (free >= 0) d.device.Free = free;
    }
    if (d.device.Connected && d.device.Problem.empty() && !a.installing && !d.installedLoading &&
        olderThan(d.installedAt, refreshInstalledAfter, clock::now())) {
        auto stamp = clock::now();
        d.installedAt = stamp;
        d.installedLoading = true;
        refreshThreads++;
        std::thread([&a, dev, session, stamp, ctx] {
            refreshInstalled(a, dev, session, stamp, ctx);
            refreshThreads--;
        }).detach();
    }
}

void deviceLoop(app& a, const context& ctx) {
    while (!ctx.done()) {
        pollDevice(a, ctx);
        ctx.sleep(pollEvery);
    }
}

json deviceJSON(const deviceInfo& d) {
    json j = json::object();
    j["connected"] = d.Connected;
    auto put = [&](const char* key, const std::string& v) {
        if (!v.empty()) j[key] = v;
    };
    put("udid", d.UDID);
    put("name", d.Name);
    put("ios", d.IOS);
    put("model", d.Model);
    if (!d.Model.empty()) j["modelName"] = modelName(d.Model);
    if (d.Free >= 0) j["free"] = d.Free;
    put("problem", d.Problem);
    put("detail", d.Detail);
    return j;
}

void registerDeviceWatcher(app& a) {
    app::stateHook h;
    h.locked = [](app& a, stateBuild& b) {
        const deviceFields& d = deviceOf(a);
        b.doc["device"] = deviceJSON(d.device);
        // The system's own words for what stands in the way ("" when the phone is ready).
        bool ready = d.device.Connected && d.device.Problem.empty();
        b.doc["deviceAdvice"] = ready ? "" : platform::deviceAdvice(d.device.Problem);
        b.doc["deviceSession"] = d.deviceSession;
        if (d.installed) {
            json m = json::object();
            for (const auto& [id, version] : *d.installed) m[id] = version;
            b.doc["installed"] = std::move(m);
        } else {
            b.doc["installed"] = nullptr;
        }
    };
    a.stateHooks.push_back(std::move(h));
}

void startDeviceWatcher(app& a) {
    std::thread([&a] { deviceLoop(a, a.quitSignal); }).detach();
}

}  // namespace velmora
