#pragma once
// The program's own route table, built the way start-up builds it, for tests
// that go over every route (routes added later are covered without a change).
#include <string>

#include "core/app.h"
#include "core/router.h"

namespace velmora::testing {

// Registers every feature's routes and the core routes on r, with this token.
void registerProgramRoutes(app& a, router& r, const std::string& token);

}  // namespace velmora::testing
