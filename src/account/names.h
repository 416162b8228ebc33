#pragma once
// Pure naming rules of the Apple-account side: the account key and the library
// file names of downloaded packages. (Masking for the page is in base/strings.h.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// First eight hex digits of SHA-256 of the trimmed, lower-cased e-mail.
std::string accountKey(std::string_view email);
// name part, "_", id, "_", account key, ".ipa".
std::string ipaFileName(std::string_view namePart, int64_t appID, std::string_view email);

// A title reduced to letters, digits, space and "._-", trimmed; "app" when
// nothing is left. maxLen 0 keeps any length.
std::string namePart(std::string_view title, size_t maxLen = 60);
// Just the cleaning step (no fallback, no cut).
std::string cleanName(std::string_view title);

// What an app known only by its App ID is called: "ID 42".
std::string idTitle(int64_t appID);

// The app id and account key read from a library file name made by
// ipaFileName; nullopt for other names.
struct libraryName {
    int64_t appID = 0;
    std::string key;
};
std::optional<libraryName> parseLibraryName(std::string_view fileName);

// 12 lower-case hex digits.
std::string newProfileID();

}  // namespace velmora
