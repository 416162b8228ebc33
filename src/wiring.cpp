#include "wiring.h"

#include <thread>

#include "account/setup.h"

namespace velmora {

void installSubsystems(app& a, router& r) {
    installAccountTools(a, r);
}

void loadSubsystems(app& a) { (void)a; }

void startBackgroundLoops(app& a) {
    std::thread([&a] { ipatoolUpdateLoop(a); }).detach();
}

}  // namespace velmora
