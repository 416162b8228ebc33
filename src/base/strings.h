// Text helpers shared by the features: ASCII ones (locale-free on purpose) and
// Unicode ones over UTF-8, where invalid bytes count as one character each and
// are kept as they are.
#pragma once

#include <string>
#include <vector>
#include <string_view>

namespace velmora {

// ASCII letters lowered; every other byte (UTF-8 included) kept.
inline std::string lowerASCII(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// s without leading and trailing ASCII white space.
inline std::string_view trimASCII(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    size_t b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

inline bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Unicode lower-casing (Cyrillic too).
std::string lowerUnicode(std::string_view s);
// s without leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);
// Code points (not bytes).
size_t codePoints(std::string_view s);
// The first n code points.
std::string firstCodePoints(std::string_view s, size_t n);
// The words of s (split at Unicode white space) joined by single spaces.
std::string collapseSpace(std::string_view s);
// s in Unicode NFC with only letters (and their marks), decimal digits and the
// ASCII characters of extra kept; invalid bytes are dropped.
std::string keepLettersDigits(std::string_view s, std::string_view extra);

// Apple IDs and names as the page may see them.
// "iv***@example.com"; "" and already masked text unchanged; "ab***" without "@".
std::string maskEmail(std::string_view email);
// maskEmail of each, except that different addresses never share a mask: where two
// would, both show their names up to the first letter that differs.
std::vector<std::string> maskEmailsApart(const std::vector<std::string>& emails);
// Initials: "Ivan  Petrov" -> "I. P.".
std::string maskName(std::string_view name);

}  // namespace velmora
