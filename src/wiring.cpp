#include "wiring.h"

#include <thread>

#include "account/downloads.h"
#include "account/profiles.h"
#include "account/setup.h"
#include "device/watcher.h"

namespace velmora {

void installSubsystems(app& a, router& r) {
    installAccountTools(a, r);
    installAccount(a, r);
    installDeviceWatcher(a);
}

void loadSubsystems(app& a) { loadProfiles(a); }

void startBackgroundLoops(app& a) {
    startRefreshAccount(a);
    std::thread([&a] { ipatoolUpdateLoop(a); }).detach();
    startDeviceWatcher(a);
}

}  // namespace velmora
