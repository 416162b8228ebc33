#pragma once
// TLS for device connections, authenticated with the host's pairing record.
#include "device/conn.h"
#include "device/usbmux.h"

namespace velmora {

// A TLS client connection over c after a completed handshake (30-second
// deadline). Takes c; on failure c is closed. Errors: "pair record
// certificate: %w" when the host certificate or key cannot be used,
// "tls handshake: %w" when the handshake fails (I/O errors stay recognisable).
result<connPtr> tlsWrap(connPtr c, const pairRecord& pr);

}  // namespace velmora
