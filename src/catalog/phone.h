#pragma once
// The phone's App Store apps for the page ("/api/phone-apps"), joined with the
// account's marks and artwork, and the phone's own icons ("/phone-icon").
#include <string>

#include "core/router.h"

namespace velmora {

inline constexpr const char* msgPhoneUnreachable = "Не удалось связаться с iPhone.";

void addPhoneRoutes(router& r, const std::string& token);

}  // namespace velmora
