#pragma once
// The catalog of apps the page offers. For now only its section of the state
// document, in its empty form; the catalog itself comes later.
#include "core/app.h"

namespace velmora {

// The "catalog" section: {"list": [], "owned": {}, "left": 0, "phoneLeft": 0}.
void registerCatalog(app& a);

}  // namespace velmora
