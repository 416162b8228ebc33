#pragma once
// Lockdown sessions (device port 62078): the host proves itself with its
// pairing record, optionally upgrades to TLS, reads device values and starts
// services, which are then reached through tunnels of their own.
#include <string>

#include "device/conn.h"
#include "device/plist_service.h"
#include "device/usbmux.h"
#include "plist/plist.h"

namespace velmora {

inline constexpr uint16_t lockdownPort = 62078;

// The reply's "Error" as a device error ("not_trusted", "locked"), as
// "lockdown: %s" for any other text, or no error.
error lockdownErr(const plist::dict& reply);

struct serviceInfo {
    uint16_t port = 0;
    bool tls = false;
};

// One open session. Not shared between threads; closed when destroyed.
class lockdown {
public:
    connPtr conn;
    usbDevice dev;
    pairRecord pr;
    context ctx = context::background();

    // Sends msg with the label; the reply comes with lockdownErr of it in err
    // (check err first). A send or read failure gives an error and no reply.
    result<plist::dict> request(plist::dict msg);
    // The "Value" of GetValue (null when absent).
    result<plist::value> getValue(const std::string& key);
    result<serviceInfo> startService(const std::string& name);
    // A ready connection to the service, in TLS when the service asks for it.
    result<connPtr> connectService(const std::string& name);
    // Closes the connection; nothing is sent to the device first.
    void close();
};

// An open session with dev, or the error: not_paired, no_usbmuxd, locked,
// not_trusted, lockdown and TLS errors, I/O errors.
result<lockdown> openLockdown(const usbDevice& dev, const context& ctx = context::background());

}  // namespace velmora
