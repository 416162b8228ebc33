// Small ASCII text helpers shared by the subsystems.
#pragma once

#include <string>
#include <string_view>

namespace velmora {

// ASCII letters lowered; every other byte (UTF-8 included) kept. Locale-free on purpose.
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

}  // namespace velmora
