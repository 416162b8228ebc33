#pragma once
// Per-user secret storage for small keys: the macOS login keychain, the
// freedesktop Secret Service on Linux, or (Linux without a session bus) a key
// file readable only by the user, kept outside the data folder.
#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace velmora::platform {

// A store that did not answer (not running, timed out, locked): a passing
// state, never a sign that a key is gone.
extern const error errSecretStoreUnavailable;  // "secret store did not answer"

// The secret stored under name; when there is none and create is set, a new
// one of 32 random bytes is made and stored. The result is the raw bytes.
result<std::string> secretKey(const std::string& name, bool create);

// Every key that may be stored under name: the store's and (Linux) the
// fallback file's, store first. unsure: a store did not answer or a file could
// not be read, so a key may exist that is not in the list.
struct secretCandidates {
    std::vector<std::string> keys;
    bool unsure = false;
    std::string why;  // what did not answer, when unsure
};
secretCandidates secretKeys(const std::string& name);

// Which store answered last: "keychain", "secret-service" or "file".
std::string secretBackend();

// Runs a store command with input on standard input and a time limit (a
// timeout is an error); collects standard output and error.
result<processOutput> runWithInput(const std::vector<std::string>& argv, std::string input,
                                   std::chrono::milliseconds timeout);

}  // namespace velmora::platform
