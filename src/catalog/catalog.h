#pragma once
// The catalog feature: the built-in and remote catalog, ownership checks,
// icons, the product service client, and the phone's app list for the page.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app.h"
#include "core/router.h"

namespace velmora {

class productService;

// The built-in icon of a file name ("417281773.png"), when the program has one.
using builtinIcons = std::function<std::optional<std::string_view>(const std::string& name)>;

// Takes the product service client (null, with the reason, when none is
// configured), and registers the "catalog" section, "/icons/", "/file-icon",
// "/api/phone-apps" and "/phone-icon", the purchases' artwork and the wake-up
// on a profile switch.
void registerCatalog(app& a, router& r, const std::string& token, builtinIcons icons,
                     std::shared_ptr<productService> service, std::string noService);
// The ownership checks and the remote catalog, each on a thread of its own.
void startCatalogLoops(app& a);

}  // namespace velmora
