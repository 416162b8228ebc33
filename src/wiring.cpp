/*
 * Joins the features to the core: registers them, loads their saved data, starts their loops and
 * asks whether another copy is already running. One product service client is made during
 * registration and shared by the release check and the catalog; without it both are still
 * registered. Registration has to come before the loops, because the update loop reads its
 * settings once and ends if they are not there.
 */
#include "wiring.h"

#include <thread>

#include "account/account_check.h"
#include "account/account_routes.h"
#include "account/setup.h"
#include "account/versions.h"
#include "catalog/catalog.h"
#include "device/install_job.h"
#include "device/watcher.h"
#include "library/library.h"
#include "base/process.h"
#include "net/endpoints.h"
#include "net/http_client.h"
#include "net/service.h"
#include "update/update.h"
#include "web/assets.h"
#include "web/routes.h"

namespace velmora {

namespace {

// The product service client, shared by the catalog and the release check;
// null with the reason when the settings name none or are malformed.
struct serviceChoice {
    std::shared_ptr<productService> client;
    std::string why;
};

// Bad settings do not stop the program: the reason travels on in why, and the catalog receives it
// with the null client.
serviceChoice productServiceFromSettings() {
    auto cfg = serviceConfigFrom(endpoints::productService());
    if (!cfg.ok()) return {nullptr, cfg.err.message()};
    return {std::make_shared<productService>(std::move(cfg.value)), ""};
}

// The release check's settings: release records come from the product service.
updateConfig updateSettings(const std::shared_ptr<productService>& service) {
    // Without a service get stays unset, which makes updateLoop log that and return. The website
    // link works either way.
    updateConfig c;
    c.site = getenvStr("VELMORA_SITE_URL");
    if (service) {
        c.key = service->key();
        // The lambda owns a share of the client, which keeps it alive for the update loop's
        // detached thread.
        c.get = [service](const context& ctx, const std::string& path) { return service->send(ctx, "GET", path); };
    }
    return c;
}

}  // namespace

void registerFeatures(app& a, router& r, const std::string& token) {
    // The state hooks run in this order: the library's listing comes before
    // the account's "downloaded", which is read from it.
    registerLibrary(a, r);
    registerDeviceWatcher(a);
    registerInstaller(a, r);
    registerSetup(a, r);
    registerAccount(a, r);
    registerVersions(a, r);
    auto service = productServiceFromSettings();
    registerUpdate(a, r, updateSettings(service.client));
    // Icons are looked up in the compiled-in assets, so the name "x.png" means "icons/x.png".
    registerCatalog(a, r, token, [](const std::string& name) { return web::find("icons/" + name); }, service.client,
                    service.why);
    registerPageRoutes(r, token);
}

bool pingRunningCopy(const std::string& pageAddr) {

    // scheme://host[:port]/?t=token
    auto schemeEnd = pageAddr.find("://");
    if (schemeEnd == std::string::npos) return false;
    auto hostEnd = pageAddr.find_first_of("/?#", schemeEnd + 3);
    std::string base = pageAddr.substr(0, hostEnd);
    // Refuses an address with nothing between "://" and the path.
    if (base.size() <= schemeEnd + 3) return false;
    std::string token;
    if (auto q = pageAddr.find('?'); q != std::string::npos) {
        std::string query = pageAddr.substr(q + 1);
        // The fragment is cut off first, or it would become part of a token that stands last.
        if (auto h = query.find('#'); h != std::string::npos) query.resize(h);
        size_t pos = 0;
        while (pos <= query.size()) {
            size_t amp = query.find('&', pos);
            std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
            if (kv.rfind("t=", 0) == 0) {
                // The first "t=" wins and is taken as written, without percent-decoding.
                token = kv.substr(2);
                break;
            }
            if (amp == std::string::npos) break;
            pos = amp + 1;
        }
    }
    httpOptions o;
    o.method = "POST";
    o.headers = {"X-Token: " + token};
    // A copy that hangs counts as not running after one second, so the caller is not held up.
    o.timeLimit = std::chrono::milliseconds(1000);
    auto got = httpDo(context::background(), base + "/api/state", o);
    return got.ok() && got.value.status == 200;
}

void loadFeatures(app& a) { loadAccount(a); }

void startBackgroundLoops(app& a) {
    startRefreshAccount(a);
    // This thread is detached and keeps a reference to a, which must therefore live as long as the
    // process.
    std::thread([&a] { ipatoolUpdateLoop(a); }).detach();
    startDeviceWatcher(a);
    startUpdateLoop(a);
    startCatalogLoops(a);
}

}  // namespace velmora
