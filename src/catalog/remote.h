#pragma once
// The remote catalog: accepting a signed answer of the product service, one
// fetch round, and the background task that keeps it fresh.
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalog/data.h"
#include "catalog/fields.h"

namespace velmora {

inline constexpr const char* catalogCacheName = "catalog-remote.json";

// With mu held: the catalog in force (built-in table and accepted remote catalog).
std::vector<catalogApp> catalogInForce(app& a);

// Decodes the envelope, verifies it with the product service key, and makes it
// the accepted catalog unless it is older than the accepted one (equal replaces).
error useRemoteCatalog(app& a, std::string_view raw);
// One round: GET "/catalog", accept, write "catalog-remote.json" (0600).
error fetchCatalog(app& a, const context& ctx = context::background());
// The saved catalog, then a fetch at once and then every 6 hours (10 minutes
// after a failure); icons are synchronised after each accepted catalog.
// Without a product service it logs that once and returns.
void catalogUpdateLoop(app& a);

}  // namespace velmora
