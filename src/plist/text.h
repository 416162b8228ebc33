#pragma once
// Small codecs the property-list reader and writer share: UTF-8, Base64, dates.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "plist/plist.h"

namespace velmora::plist::text {

// Appends the UTF-8 form of a code point (callers pass valid scalar values).
void appendUTF8(std::string& out, uint32_t cp);

// Decodes one UTF-8 sequence at s[i]; width is 1 and cp is U+FFFD for an invalid one
// (overlong forms, surrogates and values above U+10FFFF are invalid).
struct decoded {
    uint32_t cp;
    size_t width;
    bool valid;
};
decoded decodeUTF8(std::string_view s, size_t i);

// Characters XML 1.0 allows in a document.
bool isXMLChar(uint32_t cp);

// Standard Base64 (RFC 4648 alphabet, padded, no line breaks).
std::string base64Encode(std::string_view b);
result<std::string> base64Decode(std::string_view s);

// RFC 3339 "YYYY-MM-DDTHH:MM:SSZ" in UTC, whole seconds.
std::string formatDate(date d);
// RFC 3339 date-time with optional fractional seconds and a Z or ±HH:MM zone.
// Instants beyond what date holds (about 1678 to 2262) are refused.
result<date> parseDate(std::string_view s);
// Seconds since 2001-01-01T00:00:00Z as binary lists store them, truncated to whole
// nanoseconds; beyond date's range refused; not-a-number counts as zero.
result<date> dateFromAppleSeconds(double secs);

}  // namespace velmora::plist::text
