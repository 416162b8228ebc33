#pragma once
// The passphrase of ipatool's keyrings, which the runner types at its prompt.
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora {

// The passphrase for ipatool's keyring, kept in dataDir/keychain.key in
// protected form. Only when the passphrase is provably gone (no file, a file
// that is not in protected form, or every key store answered and no key opens
// it) a new one is made and every profile's ".ipatool" folder deleted, whose
// keyrings it could no longer open. A store that does not answer is
// platform::errSecretStoreUnavailable: nothing is deleted, a later run retries.
result<std::string> passphrase(const std::string& dataDir);
// Encrypts the passphrase with a key from the platform's secret store (AES-256-GCM).
result<std::string> protect(const std::string& dataDir, std::string_view pass);
// Tries the store's key and the fallback file's key.
result<std::string> unprotect(const std::string& dataDir, std::string_view data);

}  // namespace velmora
