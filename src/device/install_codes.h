#pragma once
// The user's message for each error code the installation service sends
// (the codes of libimobiledevice's table, and InsufficientStorage).
#include <string>

namespace velmora {

// The plain message for code; a code not in the table gets a general one.
std::string installCodeMessage(const std::string& code);

}  // namespace velmora
