#include "wiring.h"

#include <thread>

#include "account/profiles.h"
#include "account/setup.h"
#include "catalog/catalog.h"
#include "device/install_job.h"
#include "device/watcher.h"
#include "library/library.h"
#include "web/assets.h"
#include "web/routes.h"

namespace velmora {

void registerFeatures(app& a, router& r, const std::string& token) {
    // The state hooks run in this order: the library's listing comes before
    // the account's "downloaded", which is read from it.
    registerLibrary(a, r);
    registerDeviceWatcher(a);
    registerInstaller(a, r);
    registerSetup(a, r);
    registerAccount(a, r);
    registerCatalog(a, r, token, [](const std::string& name) { return web::find("icons/" + name); });
    registerPageRoutes(r, token);
}

void loadFeatures(app& a) { loadAccount(a); }

void startBackgroundLoops(app& a) {
    startRefreshAccount(a);
    std::thread([&a] { ipatoolUpdateLoop(a); }).detach();
    startDeviceWatcher(a);
    startCatalogLoops(a);
}

}  // namespace velmora
