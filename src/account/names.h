#pragma once
// Pure naming rules of the Apple-account side: masking for the page, the
// account key and the library file names of downloaded packages.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// "iv***@example.com"; "" and already masked text unchanged; "ab***" without "@".
std::string maskEmail(std::string_view email);
// Initials: "Ivan  Petrov" -> "I. P.".
std::string maskName(std::string_view name);

// First eight hex digits of SHA-256 of the trimmed, lower-cased e-mail.
std::string accountKey(std::string_view email);
// name part, "_", id, "_", account key, ".ipa".
std::string ipaFileName(std::string_view namePart, int64_t appID, std::string_view email);

// A title reduced to letters, digits, space and "._-", trimmed; "app" when
// nothing is left or the title is "ID <number>" typed by the user. maxLen 0
// keeps any length.
std::string namePart(std::string_view title, size_t maxLen = 60);
// Just the cleaning step (no "ID " rule, no fallback, no cut).
std::string cleanName(std::string_view title);

// The app id and account key read from a library file name made by
// ipaFileName; nullopt for other names.
struct libraryName {
    int64_t appID = 0;
    std::string key;
};
std::optional<libraryName> parseLibraryName(std::string_view fileName);

// n random bytes as 2n lower-case hex digits; "" when the random source fails.
std::string randomHex(size_t n);
// 12 lower-case hex digits.
std::string newProfileID();

std::string trimSpace(std::string_view s);
// Code points (not bytes) of UTF-8 text; invalid bytes count one each.
size_t codePoints(std::string_view s);
// The first n code points.
std::string firstCodePoints(std::string_view s, size_t n);

}  // namespace velmora
