#pragma once
// Outside addresses the program depends on (the user's own preferences are
// `prefs`, not these). The GitHub ones can be pointed at a local server by
// tests through environment variables.
#include <string>

namespace velmora::endpoints {

// Apple's account-recovery website, named in the advice for a locked Apple ID.
inline constexpr const char* appleRecoveryHost = "iforgot.apple.com";

// The first two labels of the store-initialisation host (init.itunes.apple.com):
// ipatool's errors name it when it cannot fetch the store's bag.
inline constexpr const char* appleInitHostLabels = "init.itunes";

// Base address of GitHub's REST API, without a final slash.
// "VELMORA_TEST_GITHUB_API" replaces it (tests only).
std::string githubAPI();

// Owner of the ipatool repository on GitHub.
// "VELMORA_TEST_IPATOOL_OWNER" replaces it (tests only).
std::string ipatoolOwner();

}  // namespace velmora::endpoints
