#pragma once
// Where the features join the core: their records, routes, state sections,
// start-up work and background loops, in the order of the layers.
#include <string>

#include "core/app.h"
#include "core/router.h"

namespace velmora {

// Registers every feature's routes, state sections and user messages.
void registerFeatures(app& a, router& r, const std::string& token);
// Start-up work before the server listens (profiles and the like).
void loadFeatures(app& a);
// The background loops, each on its own thread, for the life of the process.
void startBackgroundLoops(app& a);
// Whether the copy serving a data folder answers at its page address.
bool pingRunningCopy(const std::string& pageAddr);

}  // namespace velmora
