/*
 * Frames property-list messages for the USB multiplexing daemon and parses its replies, to list
 * devices, fetch pairing records and open tunnels to device ports. A query goes through
 * usbmuxRequest, which dials, sends one message, reads one reply and drops the connection when its
 * connPtr goes out of scope. connectPort keeps its connection instead, because after an accepted
 * Connect the same socket carries the device's own bytes. devicesFrom and pairRecordFrom work on a
 * decoded reply alone and do no I/O. The message tag counter is the only state shared between
 * calls.
 */
#include "device/usbmux.h"

#include <atomic>
#include <cstdlib>

namespace velmora {

namespace {

// The last tag handed out. It is atomic because requests may be sent from several threads at once.
std::atomic<uint32_t> usbmuxTag{0};

void putLE32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Each byte is widened to uint32_t before the shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t getLE32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

std::string usbmuxdAddress() {
    const char* env = std::getenv("USBMUXD_SOCKET_ADDRESS");
    std::string addr = env ? env : "";
    // Only this exact upper-case prefix is cut. A value of "UNIX:" alone leaves nothing and so
    // falls back to the default address.
    if (addr.rfind("UNIX:", 0) == 0) addr.erase(0, 5);
    return addr.empty() ? defaultUsbmuxdAddress : addr;
}

result<connPtr> dialUsbmuxd(const context& ctx) {
    auto c = dialAddress(usbmuxdAddress(), usbmuxdDialTimeout, ctx);
    // The dial's own error is replaced, so that callers can recognise a missing daemon by
    // identity, as problemCode does.
    if (!c.ok()) return errNoUsbmuxd;
    return std::move(c.value);
}

error usbmuxSend(deviceConn& c, plist::dict msg) {
    msg["ClientVersionString"] = "Velmora";
    msg["ProgName"] = "Velmora";
    msg["kLibUSBMuxVersion"] = plist::value::integer(3);
    auto body = plist::encodePlist(plist::value(std::move(msg)));
    if (!body.ok()) return body.err;
    std::string out;
    out.reserve(16 + body.value.size());
    // The length field counts the 16 header bytes as well: a body of 500 bytes is announced as
    // 516.
    putLE32(out, static_cast<uint32_t>(16 + body.value.size()));
    putLE32(out, 1);  // version
    putLE32(out, 8);  // property-list payload
    // fetch_add gives the value before the addition, hence the + 1: the first message carries tag
    // 1. Relaxed order is enough because the counter guards no other data.
    putLE32(out, usbmuxTag.fetch_add(1, std::memory_order_relaxed) + 1);
    out += body.value;
    c.setWriteDeadline(clock::now() + deviceIOTimeout);
    return c.write(out);
}

result<plist::dict> usbmuxRead(deviceConn& c) {
    // Set once, so the header and the body share the same 30 seconds.
    c.setReadDeadline(clock::now() + deviceIOTimeout);
    unsigned char hdr[16];
    if (auto e = c.readFull(hdr, sizeof hdr)) return e;
    uint32_t length = getLE32(hdr);
    // The lower bound keeps length - 16 below from wrapping round to a huge number; the upper
    // bound limits how much a reply can make us read.
    if (length < 16 || length > usbmuxMaxMessage) return newError("usbmux: bad length " + std::to_string(length));
    // We speak only the property-list protocol (version 1, type 8); a reply in
    // another one would be read as something it is not.
    uint32_t version = getLE32(hdr + 4), type = getLE32(hdr + 8);
    if (version != 1 || type != 8)
        return newError("usbmux: unexpected reply (version " + std::to_string(version) + ", type " +
                        std::to_string(type) + ")");
    std::string body;
    if (auto e = readFullString(c, body, length - 16)) return e;
    return plist::decodePlistDict(body);
}

result<plist::dict> usbmuxRequest(plist::dict msg, const context& ctx) {
    auto c = dialUsbmuxd(ctx);
    if (!c.ok()) return c.err;
    if (auto e = usbmuxSend(*c.value, std::move(msg))) return e;
    return usbmuxRead(*c.value);
}

// This is a swap and not a rotation: network A, network B, cable C becomes C, B, A. Lists of zero
// or one entry are left as they are.
void preferCable(std::vector<usbDevice>& devs) {
    for (size_t i = 1; i < devs.size(); i++) {
        if (devs[i].ConnType == "USB") {
            std::swap(devs[0], devs[i]);
            return;
        }
    }
}

std::vector<usbDevice> devicesFrom(const plist::dict& reply) {
    std::vector<usbDevice> devs;
    auto it = reply.find("DeviceList");
    // A reply without a list, or with something else under that key, gives no devices and no
    // error; firstDevice then answers errNoDevice.
    const plist::array* list = it == reply.end() ? nullptr : it->second.asArray();
    if (list) {
        for (const auto& entry : *list) {
            const plist::dict* d = entry.asDict();
            if (!d) continue;
            auto p = d->find("Properties");
            const plist::dict* props = p == d->end() ? nullptr : p->second.asDict();
            if (!props) continue;
            usbDevice dev;
            dev.DeviceID = plist::pInt(*props, "DeviceID").first;
            dev.UDID = plist::pString(*props, "SerialNumber");
            dev.ConnType = plist::pString(*props, "ConnectionType");
            if (!dev.UDID.empty()) devs.push_back(std::move(dev));
        }
    }
    preferCable(devs);
    return devs;
}

result<std::vector<usbDevice>> listDevices(const context& ctx) {
    auto reply = usbmuxRequest({{"MessageType", "ListDevices"}}, ctx);
    if (!reply.ok()) return reply.err;
    return devicesFrom(reply.value);
}

result<usbDevice> firstDevice(const context& ctx) {
    auto devs = listDevices(ctx);
    if (!devs.ok()) return devs.err;
    if (devs.value.empty()) return errNoDevice;
    return devs.value.front();
}

result<pairRecord> pairRecordFrom(const plist::dict& reply) {
    // The record is a property list of its own, carried as bytes inside the reply, so it needs a
    // second decoding.
    std::string data = plist::pBytes(reply, "PairRecordData");
    if (data.empty()) return errNotPaired;
    auto rec = plist::decodePlistDict(data);
    if (!rec.ok()) return wrap("pair record: %w", rec.err);
    pairRecord pr;
    pr.HostCertificate = plist::pBytes(rec.value, "HostCertificate");
    pr.HostPrivateKey = plist::pBytes(rec.value, "HostPrivateKey");
    pr.RootCertificate = plist::pBytes(rec.value, "RootCertificate");
    pr.HostID = plist::pString(rec.value, "HostID");
    pr.SystemBUID = plist::pString(rec.value, "SystemBUID");
    return pr;
}

result<pairRecord> readPairRecord(const std::string& udid, const context& ctx) {
    auto reply = usbmuxRequest({{"MessageType", "ReadPairRecord"}, {"PairRecordID", udid}}, ctx);
    if (!reply.ok()) return reply.err;
    auto rec = pairRecordFrom(reply.value);
    if (!rec.ok()) return rec.err;
    pairRecord& pr = rec.value;
    if (pr.SystemBUID.empty()) {
        // Some daemons keep the host's BUID apart from the records.
        auto buid = usbmuxRequest({{"MessageType", "ReadBUID"}}, ctx);
        // A failure here is ignored: the record is still returned, with SystemBUID empty.
        if (buid.ok()) pr.SystemBUID = plist::pString(buid.value, "BUID");
    }
    // RootCertificate is not demanded here. Without it tlsWrap has no root key, and verifyWithRoot
    // then refuses the device.
    if (pr.HostCertificate.empty() || pr.HostPrivateKey.empty() || pr.HostID.empty()) return errNotPaired;
    return std::move(rec.value);
}

result<connPtr> connectPort(const usbDevice& dev, uint16_t port, const context& ctx) {
    auto dialed = dialUsbmuxd(ctx);
    if (!dialed.ok()) return dialed.err;
    connPtr c = std::move(dialed.value);
    // The daemon takes the port in network byte order, read as a little-endian number.
    int64_t swapped = ((port & 0xff) << 8) | (port >> 8);
    // For port 62078 (0xF27E) swapped is 32498 (0x7EF2).
    plist::dict msg{{"MessageType", "Connect"},
                    {"DeviceID", plist::value::integer(dev.DeviceID)},
                    {"PortNumber", plist::value::integer(swapped)}};
    if (auto e = usbmuxSend(*c, std::move(msg))) {
        c->close();
        return e;
    }
    auto reply = usbmuxRead(*c);
    if (!reply.ok()) {
        c->close();
        return reply.err;
    }
    auto [number, found] = plist::pInt(reply.value, "Number");
    // Only an explicit 0 means the tunnel is open. A reply without "Number" is also a refusal, and
    // its message then shows 0.
    if (!found || number != 0) {
        c->close();
        return newError("usbmux connect refused (" + std::to_string(found ? number : 0) + ")");
    }
    // The send and the read above each left a 30-second deadline on the connection, which would
    // otherwise cut the tunnel off in mid-use.
    c->clearDeadlines();
    return c;
}

}  // namespace velmora
