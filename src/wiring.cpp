#include "wiring.h"

#include <thread>

#include "account/profiles.h"
#include "account/setup.h"
#include "account/versions.h"
#include "catalog/catalog.h"
#include "device/install_job.h"
#include "device/watcher.h"
#include "library/library.h"
#include "base/hex.h"
#include "base/process.h"
#include "platform/platform.h"
#include "update/update.h"
#include "web/assets.h"
#include "web/routes.h"

namespace velmora {

namespace {

// The release check's settings. No product service client yet: the check only
// logs that none is configured.
updateConfig updateSettings() {
    updateConfig c;
    c.key = fromHex(getenvStr("VELMORA_SERVICE_KEY"));
    c.site = getenvStr("VELMORA_SITE_URL");
    if (!c.site.empty()) c.downloadURL = c.site + "/download/Velmora.exe";
    c.exePath = platform::executablePath;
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
    registerUpdate(a, r, updateSettings());
    registerCatalog(a, r, token, [](const std::string& name) { return web::find("icons/" + name); });
    registerPageRoutes(r, token);
}

void loadFeatures(app& a) { loadAccount(a); }

void startBackgroundLoops(app& a) {
    startRefreshAccount(a);
    std::thread([&a] { ipatoolUpdateLoop(a); }).detach();
    startDeviceWatcher(a);
    startUpdateLoop(a);
    startCatalogLoops(a);
}

}  // namespace velmora
