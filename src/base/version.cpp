/*
 * Compares three-part version numbers by value, so "1.10.0" is newer than "1.9.9", which a plain
 * text comparison would deny.
 */
#include "base/version.h"

#include <cstdint>

namespace velmora {

const char* const appVersion = "1.6.25";

namespace {

bool parseVersion(std::string_view s, uint64_t out[3]) {
    for (int i = 0; i < 3; i++) {
        size_t dot = s.find('.');
        // The last part takes all that is left, so a fourth number leaves a dot in it and fails
        // the digit test.
        std::string_view part = i < 2 ? s.substr(0, dot) : s;
        if (i < 2 && dot == std::string_view::npos) return false;
        // Eighteen digits stay below 10^18, so v cannot wrap.
        if (part.empty() || part.size() > 18) return false;
        uint64_t v = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<uint64_t>(c - '0');
        }
        out[i] = v;
        if (i < 2) s = s.substr(dot + 1);
    }
    return true;
}

}  // namespace

bool newerVersion(std::string_view a, std::string_view b) {
    uint64_t x[3], y[3];
    if (!parseVersion(a, x) || !parseVersion(b, y)) return false;
    for (int i = 0; i < 3; i++)
        if (x[i] != y[i]) return x[i] > y[i];
    return false;
}

}  // namespace velmora
