#include "wiring.h"

namespace velmora {

void installSubsystems(app& a, router& r) {
    (void)a;
    (void)r;
}

void loadSubsystems(app& a) { (void)a; }

void startBackgroundLoops(app& a) { (void)a; }

}  // namespace velmora
