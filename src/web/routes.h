#pragma once
// The page and its static files: "/" (the page, with the token), the logos and
// the fonts, all compiled into the program.
#include <string>

#include "core/server.h"

namespace velmora {

void registerPageRoutes(router& r, const std::string& token);

}  // namespace velmora
