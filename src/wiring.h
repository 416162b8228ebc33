#pragma once
// Where the subsystems join the core: their routes, state sections, start-up
// work and background loops.
#include <string>

#include "core/app.h"
#include "core/server.h"

namespace velmora {

// Creates subsystem objects in `app` and registers routes (the page's among them, which
// carries `token`) and state hooks.
void installSubsystems(app& a, router& r, const std::string& token);
// Start-up work before the server listens (profiles and the like).
void loadSubsystems(app& a);
// The background loops, each on its own thread, for the life of the process.
void startBackgroundLoops(app& a);

}  // namespace velmora
