#pragma once
// The marketing name of a phone from its lockdown "ProductType".
#include <string>

namespace velmora {

// "iPhone15,2" -> "iPhone 14 Pro"; a type not in the table comes back as it is.
std::string modelName(const std::string& productType);

}  // namespace velmora
