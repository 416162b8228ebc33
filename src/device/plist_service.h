#pragma once
// The framed property-list exchange every lockdown-started service speaks (and
// lockdown itself): a 4-byte big-endian length, then an XML property list.
#include <cstdint>

#include "base/error.h"
#include "device/conn.h"
#include "plist/plist.h"

namespace velmora {

inline constexpr uint32_t maxPlistFrame = 32u << 20;

// Writes one framed message (30-second write deadline).
error sendFramedPlist(deviceConn& c, const plist::dict& msg);
// Reads one framed message; the read deadline is now + timeout. frameBytes,
// when given, gets the length of the message. A message longer than maxFrame
// is refused before its body is read (the connection is then out of step).
result<plist::dict> readFramedPlist(deviceConn& c, clock::duration timeout = deviceIOTimeout,
                                    size_t* frameBytes = nullptr, uint32_t maxFrame = maxPlistFrame);

}  // namespace velmora
