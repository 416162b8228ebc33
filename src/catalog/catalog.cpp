#include "catalog/catalog.h"

namespace velmora {

void registerCatalog(app& a) {
    app::stateHook h;
    h.locked = [](app&, stateBuild& b) {
        b.doc["catalog"] = json{{"list", json::array()}, {"owned", json::object()}, {"left", 0}, {"phoneLeft", 0}};
    };
    a.stateHooks.push_back(std::move(h));
}

}  // namespace velmora
