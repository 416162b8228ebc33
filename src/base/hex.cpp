/*
 * Converts between bytes and hex text and draws random bytes from OpenSSL, with an empty string as
 * the sign of failure.
 */
#include "base/hex.h"

#include <openssl/rand.h>

namespace velmora {

std::string toHex(std::string_view bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // unsigned char keeps bytes from 0x80 up from giving a negative index; 0xAF becomes "af".
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

std::string fromHex(std::string_view hex) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2) return "";
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int a = val(hex[i]), b = val(hex[i + 1]);
        if (a < 0 || b < 0) return "";
        out += static_cast<char>(a * 16 + b);
    }
    return out;
}

std::string randomBytes(size_t n) {
    std::string out(n, '\0');
    // RAND_bytes reports success with 1. For n of 0 the result is empty without being a failure.
    if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return "";
    return out;
}

std::string randomHex(size_t n) { return toHex(randomBytes(n)); }

}  // namespace velmora
