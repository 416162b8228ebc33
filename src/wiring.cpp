#include "wiring.h"

#include <thread>

#include "account/setup.h"
#include "device/watcher.h"

namespace velmora {

void installSubsystems(app& a, router& r) {
    installAccountTools(a, r);
    installDeviceWatcher(a);
}

void loadSubsystems(app& a) { (void)a; }

void startBackgroundLoops(app& a) {
    std::thread([&a] { ipatoolUpdateLoop(a); }).detach();
    startDeviceWatcher(a);
}

}  // namespace velmora
