/*
 * Registers the feature routes first, then the core routes, with the same token.
 */
#include "support/program_routes.h"

#include "wiring.h"

namespace velmora::testing {

void registerProgramRoutes(app& a, router& r, const std::string& token) {
    registerFeatures(a, r, token);
    addCoreRoutes(r, token);
}

}  // namespace velmora::testing
