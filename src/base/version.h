#pragma once
#include <string_view>

namespace velmora {

// The program's version, "1.6.25": shown on the page and sent as the user agent.
extern const char* const appVersion;

// Whether version a is newer than b. Both must be three dot-separated decimal
// numbers; any other form is never newer (and nothing is newer than it).
bool newerVersion(std::string_view a, std::string_view b);

}  // namespace velmora
