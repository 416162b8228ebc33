#include "device/watcher.h"

#include <atomic>
#include <thread>

#include "core/log.h"
#include "device/errors.h"
#include "device/lockdown.h"
#include "device/usbmux.h"

namespace velmora {

namespace {

using namespace std::chrono_literals;

constexpr auto pollEvery = 2s;
constexpr auto recheckProblemAfter = 4s;
constexpr auto refreshInstalledAfter = 10s;

std::atomic<int> refreshThreads{0};

bool olderThan(clock::time_point stamp, clock::duration d, clock::time_point now) {
    return stamp == clock::time_point{} || now - stamp > d;
}

// With mu held: a different device resets everything known about the old one.
void selectDevice(app& a, const usbDevice& found) {
    if (found == a.deviceUSB) return;
    a.deviceUSB = found;
    a.deviceSession++;
    a.device = deviceInfo{};
    a.devCheck = {};
    a.installed.reset();
    a.installedAt = {};
    a.installedLoading = false;
    for (auto& fn : a.onDeviceChange) fn(a);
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

result<usbDevice> firstDevice(const context& ctx) {
    auto devs = listDevices(ctx);
    if (!devs.ok()) return devs.err;
    if (devs.value.empty()) return errNoDevice;
    return devs.value.front();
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
    auto value = [&](const char* key, std::string& into) {
        auto v = ld.value.getValue(key);
        if (v.ok())
            if (auto s = v.value.asString()) into = *s;
    };
    value("DeviceName", info.Name);
    value("ProductVersion", info.IOS);
    value("ProductType", info.Model);
    ld.value.close();
    return info;
}

result<installedApps> browseInstalled(deviceConn& c) {
    plist::array attrs{"CFBundleIdentifier", "CFBundleShortVersionString", "IsDemotedApp", "IsPlaceholder"};
    plist::dict options{{"ApplicationType", "User"}, {"ReturnAttributes", attrs}};
    if (auto e = sendFramedPlist(c, {{"Command", "Browse"}, {"ClientOptions", options}})) return e;
    installedApps apps;
    for (;;) {
        auto reply = readFramedPlist(c, deviceIOTimeout);
        if (!reply.ok()) return reply.err;
        const auto& r = reply.value;
        if (auto code = plist::pString(r, "Error"); !code.empty())
            return makeError<installError>(code, plist::pString(r, "ErrorDescription"));
        auto it = r.find("CurrentList");
        if (const plist::array* list = it == r.end() ? nullptr : it->second.asArray()) {
            for (const auto& entry : *list) {
                const plist::dict* app = entry.asDict();
                if (!app) continue;
                std::string id = plist::pString(*app, "CFBundleIdentifier");
                if (id.empty() || plist::pBool(*app, "IsDemotedApp") || plist::pBool(*app, "IsPlaceholder")) continue;
                for (auto& ch : id)
                    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
                apps[id] = plist::pString(*app, "CFBundleShortVersionString");
            }
        }
        if (plist::pString(r, "Status") == "Complete") return apps;
    }
}

result<installedApps> listInstalled(const usbDevice& dev, const context& ctx) {
    auto ld = openLockdown(dev, ctx);
    if (!ld.ok()) return ld.err;
    auto svc = ld.value.connectService("com.apple.mobile.installation_proxy");
    ld.value.close();
    if (!svc.ok()) return svc.err;
    auto apps = browseInstalled(*svc.value);
    svc.value->close();
    return apps;
}

void refreshInstalled(app& a, const usbDevice& dev, uint64_t session, clock::time_point stamp) {
    auto apps = listInstalled(dev);
    error failed;
    {
        std::lock_guard l(a.mu);
        // A listing of a device that is gone, or one an install has made old, is dropped.
        if (a.deviceSession != session || a.installedAt != stamp) return;
        a.installedLoading = false;
        if (a.installing) return;
        a.installedAt = clock::now();
        if (apps.ok())
            a.installed = std::make_shared<const installedApps>(std::move(apps.value));
        else
            failed = apps.err;
    }
    if (failed) logf("installed apps: {}", failed.message());
}

void pollDevice(app& a) {
    auto found = firstDevice();
    usbDevice dev = found.ok() ? found.value : usbDevice{};
    std::unique_lock l(a.mu);
    selectDevice(a, dev);
    if (!found.ok()) {
        a.device = deviceInfo{};
        a.device.Problem = problemCode(found.err);
        return;
    }
    if (a.installing) return;  // an install owns the device meanwhile
    uint64_t session = a.deviceSession;
    // A healthy device is queried once per attachment; one with a problem again every few seconds.
    if ((!a.device.Connected || !a.device.Problem.empty()) && olderThan(a.devCheck, recheckProblemAfter, clock::now())) {
        l.unlock();
        deviceInfo info = queryDevice(dev);
        l.lock();
        if (a.deviceSession != session) return;  // cannot happen from this loop alone; stay safe
        a.device = info;
        a.devCheck = clock::now();
    }
    if (a.device.Connected && a.device.Problem.empty() && !a.installing && !a.installedLoading &&
        olderThan(a.installedAt, refreshInstalledAfter, clock::now())) {
        auto stamp = clock::now();
        a.installedAt = stamp;
        a.installedLoading = true;
        refreshThreads++;
        std::thread([&a, dev, session, stamp] {
            refreshInstalled(a, dev, session, stamp);
            refreshThreads--;
        }).detach();
    }
}

void deviceLoop(app& a, const context& ctx) {
    while (!ctx.done()) {
        pollDevice(a);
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
    put("problem", d.Problem);
    put("detail", d.Detail);
    return j;
}

void installDeviceWatcher(app& a) {
    app::stateHook h;
    h.locked = [](app& a, stateBuild& b) {
        b.doc["device"] = deviceJSON(a.device);
        b.doc["deviceSession"] = a.deviceSession;
        if (a.installed) {
            json m = json::object();
            for (const auto& [id, version] : *a.installed) m[id] = version;
            b.doc["installed"] = std::move(m);
        } else {
            b.doc["installed"] = nullptr;
        }
    };
    a.stateHooks.push_back(std::move(h));
}

void startDeviceWatcher(app& a) {
    std::thread([&a] { deviceLoop(a); }).detach();
}

}  // namespace velmora
