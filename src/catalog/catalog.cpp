/*
 * Connects the catalog to the rest of the program: registration fills the feature's fields, gives
 * the account feature its callbacks, and adds a state section and the routes. It has to come
 * before the loops and requests, since service, noService and builtinIcon are read without the
 * lock from then on.
 */
#include "catalog/catalog.h"

#include <thread>

#include "account/fields.h"
#include "catalog/icons.h"
#include "catalog/ownership.h"
#include "catalog/phone.h"
#include "catalog/remote.h"
#include "net/service.h"

namespace velmora {

void registerCatalog(app& a, router& r, const std::string& token, builtinIcons icons,
                     std::shared_ptr<productService> service, std::string noService) {
    {
        std::lock_guard l(a.mu);
        catalogFields& f = catalogOf(a);
        f.service = std::move(service);
        f.noService = std::move(noService);
        f.builtinIcon = std::move(icons);
        accountFields& acc = accountOf(a);
        acc.attachIcons = [](const context& ctx, std::vector<ownedApp>& list) { attachIcons(ctx, list); };
        acc.onActivate = [](app& a) { wakeCatalog(a); };
        acc.knownOwned = [](app& a, const std::string& id) { return ownedByChecks(a, id); };
    }

    app::stateHook h;
    h.locked = [](app& a, stateBuild& b) { b.doc["catalog"] = catalogState(a); };
    a.stateHooks.push_back(std::move(h));

    addIconRoutes(r);
    addPhoneRoutes(r, token);
}

void startCatalogLoops(app& a) {
    // Detached threads are not joined and hold a by reference, so a must outlive them.
    std::thread([&a] { catalogLoop(a); }).detach();
    std::thread([&a] { catalogUpdateLoop(a); }).detach();
}

}  // namespace velmora
