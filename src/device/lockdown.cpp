/*
 * Opens lockdown sessions and starts services through them. openLockdown reads the pairing record,
 * connects, sends QueryType, then StartSession, and moves to TLS if the phone asks for it. Later
 * requests go through request, which sends one message, reads one reply and turns the reply's
 * "Error" into an error. connectService gives a connection that does not depend on the session
 * staying open.
 */
#include "device/lockdown.h"

#include "device/errors.h"
#include "device/tls.h"

namespace velmora {

error lockdownErr(const plist::dict& reply) {
    std::string e = plist::pString(reply, "Error");
    if (e.empty()) return {};
    // Four different replies become one error, since each means that the phone does not accept
    // this host.
    if (e == "InvalidHostID" || e == "InvalidPairRecord" || e == "UserDeniedPairing" ||
        e == "PairingDialogResponsePending")
        return errNotTrusted;
    if (e == "PasswordProtected") return errLocked;
    return newError("lockdown: " + e);
}

result<plist::dict> lockdown::request(plist::dict msg) {
    if (!conn) return newError("lockdown: session closed");
    msg["Label"] = "Velmora";
    if (auto e = sendFramedPlist(*conn, msg)) return e;
    auto reply = readFramedPlist(*conn, deviceIOTimeout);
    // The reply is kept beside its error, so a caller can tell a refusal by the phone from a lost
    // exchange.
    if (reply.ok()) reply.err = lockdownErr(reply.value);
    return reply;
}

result<plist::value> lockdown::getValue(const std::string& key) {
    auto r = request({{"Request", "GetValue"}, {"Key", key}});
    if (r.err) return r.err;
    auto it = r.value.find("Value");
    return it == r.value.end() ? plist::value() : it->second;
}

result<serviceInfo> lockdown::startService(const std::string& name) {
    auto r = request({{"Request", "StartService"}, {"Service", name}});
    if (r.err) return r.err;
    auto [port, found] = plist::pInt(r.value, "Port");
    // Checked before the cast to 16 bits, where 70000 would silently become 4464.
    if (!found || port <= 0 || port > 65535) return newError("service " + name + ": no port");
    return serviceInfo{static_cast<uint16_t>(port), plist::pBool(r.value, "EnableServiceSSL")};
}

result<connPtr> lockdown::connectService(const std::string& name) {
    auto svc = startService(name);
    if (!svc.ok()) return svc.err;
    auto c = connectPort(dev, svc.value.port, ctx);
    // Returns the failure or the plain connection as it is; only a service that asked for TLS goes
    // on to the wrap.
    if (!c.ok() || !svc.value.tls) return c;
    return tlsWrap(std::move(c.value), pr);
}

void lockdown::close() {
    if (conn) conn->close();
    // With the pointer reset, a second close does nothing and request answers "session closed".
    conn.reset();
}

result<lockdown> openLockdown(const usbDevice& dev, const context& ctx) {
    auto pr = readPairRecord(dev.UDID, ctx);
    if (!pr.ok()) return pr.err;
    auto c = connectPort(dev, lockdownPort, ctx);
    if (!c.ok()) return c.err;
    lockdown ld;
    ld.conn = std::move(c.value);
    ld.dev = dev;
    ld.pr = std::move(pr.value);
    ld.ctx = ctx;
    auto fail = [&](error e) -> result<lockdown> {
        ld.close();
        return e;
    };
    auto q = ld.request({{"Request", "QueryType"}});
    if (q.err) return fail(q.err);
    auto s = ld.request({{"Request", "StartSession"}, {"HostID", ld.pr.HostID}, {"SystemBUID", ld.pr.SystemBUID}});
    if (s.err) return fail(s.err);
    if (plist::pBool(s.value, "EnableSessionSSL")) {
        auto t = tlsWrap(std::move(ld.conn), ld.pr);
        if (!t.ok()) return fail(t.err);  // tlsWrap has closed the connection
        // Requests from here on travel inside TLS.
        ld.conn = std::move(t.value);
    }
    return ld;
}

}  // namespace velmora
