#pragma once
// The release check: the product service's signed release record, the
// "update" section of the state and the route that opens the website. A newer
// release is only announced; the user takes it from the website.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "core/app.h"

namespace velmora {

class router;

// The release record inside the signed envelope.
struct release {
    int64_t At = 0;
    std::string Version;
    std::string WindowsSHA256;  // "windows_sha256" when the record has one; not used here
};

// The update status of the page: nothing known while Version is empty.
struct updateState {
    std::string Version;
};

struct updateConfig {
    // GET of a path on the product service: the body, or an error. Unset: no
    // product service is configured and nothing is checked.
    std::function<result<std::string>(const context&, const std::string& path)> get;
    std::string key;          // the product service's Ed25519 public key (32 bytes)
    std::string site;  // the product's website
    clock::duration recheck = std::chrono::hours(6), retry = std::chrono::minutes(30);
};

// The signed envelope {"payload", "sig"}: the payload's bytes when sig is the
// Ed25519 signature of them under key (32 bytes); "bad signature" otherwise.
result<std::string> verifySigned(std::string_view key, std::string_view body);
// The release record in a signed reply body.
result<release> verifyRelease(std::string_view key, std::string_view body);

// Takes a verified record when it is newer than this program.
void useRelease(app& a, const release& r);
// A copy of the status once a newer release is known.
std::optional<updateState> updateStatus(app& a);
// Checks the product service now and then for the life of the process.
void updateLoop(app& a);

// The route "/api/update/site" and the "update" section of the state.
void registerUpdate(app& a, router& r, updateConfig cfg);
void startUpdateLoop(app& a);

}  // namespace velmora
