#pragma once
// Per-user secret storage for small keys: the macOS login keychain, the
// freedesktop Secret Service on Linux, or (Linux without a session bus) a key
// file readable only by the user, kept outside the data folder.
#include <string>
#include <string_view>

#include "core/error.h"

namespace velmora::platform {

// The secret stored under name; when there is none and create is set, a new
// one of 32 random bytes is made and stored. The result is the raw bytes.
result<std::string> secretKey(const std::string& name, bool create);

// Which store answered last: "keychain", "secret-service" or "file".
std::string secretBackend();

// Runs argv with input on standard input; collects standard output and error.
// Used for the store commands, which take secrets on standard input.
struct toolRun {
    int status = -1;
    std::string out, err;
};
result<toolRun> runWithInput(const std::vector<std::string>& argv, std::string_view input, int timeoutMs);

// Lower-case hex and back ("" / nullopt-free: invalid hex gives "").
std::string toHex(std::string_view bytes);
std::string fromHex(std::string_view hex);

}  // namespace velmora::platform
