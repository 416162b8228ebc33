#pragma once
// The Russian message shown to the user for any error.
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmora {

// The message for err; "" when there is no error.
std::string friendly(const error& err);

// Unicode lower-casing (Cyrillic too); invalid UTF-8 bytes are kept as they are.
std::string lowerText(std::string_view s);

}  // namespace velmora
