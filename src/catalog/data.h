#pragma once
// The catalog's data: the built-in table, the signed remote catalog the product
// service publishes, and the merge of both into the catalog in force.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace velmora {

struct catalogApp {
    int64_t ID = 0;          // "id": the App Store id
    std::string Name;        // "name"
    std::string Bundle;      // "bundle", left out when empty
    std::string Icon;        // "icon", left out when empty
    bool Removed = false;    // "removed", left out when false: withdrawn by the remote catalog
    std::string Category;    // "category", left out when empty
    std::string IconSHA;     // "iconSha", left out when empty: SHA-256 of the icon file
};
json catalogAppJSON(const catalogApp& a);

struct remoteCatalog {
    int64_t At = 0;                // "at": publication stamp, only compared
    std::vector<catalogApp> Apps;  // "apps", in the service's order
};

// The signed envelope: "payload" (Base64 of the signed bytes) and "sig"
// (Base64 of their Ed25519 signature).
struct signedPass {
    std::string Payload;
    std::string Sig;
};
result<signedPass> decodeSignedPass(std::string_view body);

// The 20 apps that are part of the program, in their order.
const std::vector<catalogApp>& builtinCatalog();

// Text patterns compiled once and shared.
// An icon address on Apple's artwork CDN: "https://", one host label, the CDN domain, "/".
bool isArtworkAddress(std::string_view s);
// Exactly 64 lower-case hex digits.
bool isDigest(std::string_view s);

extern const error errBadSignature;  // "bad signature"
extern const error errOlderCatalog;  // "older than the saved one"

// The payload bytes when sig is a valid Ed25519 signature of them under key (32
// raw bytes); a Base64 error, or errBadSignature (also for a key of another length).
result<std::string> verifySigned(std::string_view key, std::string_view payload, std::string_view sig);
// verifySigned, then the payload decoded as a remote catalog.
result<remoteCatalog> verifyCatalog(std::string_view key, std::string_view payload, std::string_view sig);
result<remoteCatalog> decodeRemoteCatalog(std::string_view text);

// At most this many distinct remote ids, and names of at most this many characters.
inline constexpr size_t maxRemoteIDs = 1000;
inline constexpr size_t maxNameChars = 80;

// The catalog in force: the built-in apps in their order (changed or withdrawn
// by remote entries), then the new remote apps in the service's order. Malformed
// remote entries are dropped or cleaned one by one. remote may be null.
std::vector<catalogApp> mergeCatalog(const std::vector<catalogApp>& builtin, const remoteCatalog* remote);

}  // namespace velmora
