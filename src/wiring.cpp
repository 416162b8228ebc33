#include "wiring.h"

#include <thread>

#include "account/downloads.h"
#include "account/profiles.h"
#include "account/setup.h"
#include "device/install_job.h"
#include "device/watcher.h"
#include "library/library.h"
#include "web/routes.h"

namespace velmora {

void installSubsystems(app& a, router& r, const std::string& token) {
    registerPageRoutes(r, token);
    installAccountTools(a, r);
    installAccount(a, r);
    installDeviceWatcher(a);
    installLibrary(a, r);
    installInstaller(a, r);
}

void loadSubsystems(app& a) { loadProfiles(a); }

void startBackgroundLoops(app& a) {
    startRefreshAccount(a);
    std::thread([&a] { ipatoolUpdateLoop(a); }).detach();
    startDeviceWatcher(a);
}

}  // namespace velmora
