#pragma once
// The page and the files it loads: "/" (the page), the logos, "/fonts/" and "/static/" (its
// scripts and stylesheet), all served from the assets compiled into the binary.
#include <string>

#include "core/router.h"

namespace velmora {

void registerPageRoutes(router& r, const std::string& token);

}  // namespace velmora
