#pragma once
// Lower-case hex text and the system's secure random source.
#include <string>
#include <string_view>

namespace velmora {

// Two lower-case hex digits per byte.
std::string toHex(std::string_view bytes);
// The bytes of hex text (either letter case); "" when the text is not hex.
std::string fromHex(std::string_view hex);

// n bytes from the secure random source; "" when it fails.
std::string randomBytes(size_t n);
// n random bytes as 2n lower-case hex digits; "" when the random source fails.
std::string randomHex(size_t n);

}  // namespace velmora
