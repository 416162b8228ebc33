/*
 * Writes and reads property lists with a length in front, one message per call, each call setting
 * its own deadline from the current time.
 */
#include "device/plist_service.h"

#include <string>

namespace velmora {

error sendFramedPlist(deviceConn& c, const plist::dict& msg) {
    auto body = plist::encodePlist(plist::value(msg));
    if (!body.ok()) return body.err;
    uint32_t n = static_cast<uint32_t>(body.value.size());
    std::string out;
    out.reserve(4 + body.value.size());
    // Highest byte first: a body of 300 bytes is preceded by 00 00 01 2C.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out += body.value;
    c.setWriteDeadline(clock::now() + deviceIOTimeout);
    return c.write(out);
}

result<plist::dict> readFramedPlist(deviceConn& c, clock::duration timeout, size_t* frameBytes, uint32_t maxFrame) {
    c.setReadDeadline(clock::now() + timeout);
    unsigned char hdr[4];
    if (auto e = c.readFull(hdr, sizeof hdr)) return e;
    uint32_t n = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
    // Refused before the body is read, so the peer's length cannot ask for more than maxFrame
    // bytes.
    if (n == 0 || n > maxFrame) return newError("bad plist frame length " + std::to_string(n));
    if (frameBytes) *frameBytes = n;
    std::string body;
    if (auto e = readFullString(c, body, n)) return e;
    return plist::decodePlistDict(body);
}

}  // namespace velmora
