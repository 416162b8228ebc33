#pragma once

namespace velmora {

// The program's version, "1.6.25": shown on the page and sent as the user agent.
extern const char* const appVersion;

}  // namespace velmora
