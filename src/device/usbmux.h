#pragma once
// Client of the USB multiplexing daemon (usbmuxd): device list, pairing
// records and byte tunnels to TCP ports on a device. Every request uses a
// connection of its own; the daemon's listen mode is never used.
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "device/conn.h"
#include "device/errors.h"
#include "device/types.h"
#include "plist/plist.h"

namespace velmora {

inline constexpr const char* defaultUsbmuxdAddress = "/var/run/usbmuxd";
inline constexpr std::chrono::seconds usbmuxdDialTimeout{3};
inline constexpr uint32_t usbmuxMaxMessage = 16u << 20;  // header included

// The daemon's address: "USBMUXD_SOCKET_ADDRESS" when set and non-empty (a
// leading "UNIX:" as libimobiledevice writes it is dropped), else the default.
std::string usbmuxdAddress();

// A new connection to the daemon; any failure is errNoUsbmuxd.
result<connPtr> dialUsbmuxd(const context& ctx = context::background());
// Adds the client keys to msg and writes one message (30-second deadline).
error usbmuxSend(deviceConn& c, plist::dict msg);
// Reads one message (30-second deadline) and gives its dictionary.
result<plist::dict> usbmuxRead(deviceConn& c);
// One request and its reply on a connection of its own.
result<plist::dict> usbmuxRequest(plist::dict msg, const context& ctx = context::background());

// The attached devices with a serial number, preferred device first.
result<std::vector<usbDevice>> listDevices(const context& ctx = context::background());
// The devices of a "ListDevices" reply: entries with a serial number,
// preferred device first.
std::vector<usbDevice> devicesFrom(const plist::dict& reply);
// The preferred attached device, the listing's error, or errNoDevice.
result<usbDevice> firstDevice(const context& ctx = context::background());
// The fields of the record in a "ReadPairRecord" reply; errNotPaired when the
// reply carries none. SystemBUID may be empty: some daemons keep it apart.
result<pairRecord> pairRecordFrom(const plist::dict& reply);
// The pairing record for udid, or errNotPaired.
result<pairRecord> readPairRecord(const std::string& udid, const context& ctx = context::background());
// A connection carrying the raw byte stream of a TCP port on the device, with
// no deadlines set; it stays bound to ctx. The caller owns it.
result<connPtr> connectPort(const usbDevice& dev, uint16_t port, const context& ctx = context::background());

// The first cable-attached entry after the first trades places with the first.
void preferCable(std::vector<usbDevice>& devs);

}  // namespace velmora
