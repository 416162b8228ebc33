#include "catalog/catalog.h"

#include <thread>

#include "account/fields.h"
#include "catalog/icons.h"
#include "catalog/ownership.h"
#include "catalog/phone.h"
#include "catalog/remote.h"
#include "catalog/service.h"
#include "net/endpoints.h"

namespace velmora {

void registerCatalog(app& a, router& r, const std::string& token, builtinIcons icons) {
    auto cfg = serviceConfigFrom(endpoints::productService());
    {
        std::lock_guard l(a.mu);
        catalogFields& f = catalogOf(a);
        if (cfg.ok())
            f.service = std::make_shared<productService>(std::move(cfg.value));
        else
            f.noService = cfg.err.message();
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
    std::thread([&a] { catalogLoop(a); }).detach();
    std::thread([&a] { catalogUpdateLoop(a); }).detach();
}

}  // namespace velmora
