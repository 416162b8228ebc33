#pragma once
// Outside addresses the program depends on (the user's own preferences are
// `prefs`, not these). The GitHub ones can be pointed at a local server by
// tests through environment variables; the product service and the lookup
// service are settings of whoever runs the program.
#include <string>
#include <vector>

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

// Apple's artwork CDN: catalog icon addresses must be on one of its hosts.
inline constexpr const char* appleArtworkDomain = "mzstatic.com";

// Base address of Apple's public app lookup service, without a final slash.
// "VELMORA_LOOKUP_URL" replaces it.
std::string lookupURL();

// The product service (signed catalog, catalog icons, release records). Whoever
// runs one sets these; with no base address there is no product service.
//   "VELMORA_SERVICE_URLS": base addresses, comma-separated, in order of preference
//   "VELMORA_SERVICE_PIN":  64 hex digits, SHA-256 of the server key (SubjectPublicKeyInfo)
//   "VELMORA_SERVICE_KEY":  64 hex digits, the raw Ed25519 public key that signs its documents
struct serviceSettings {
    std::vector<std::string> urls;  // without final slashes
    std::string pinHex;             // as given
    std::string keyHex;             // as given
};
serviceSettings productService();

// The product's website ("VELMORA_SITE_URL"); "" when not set.
std::string siteURL();

}  // namespace velmora::endpoints
