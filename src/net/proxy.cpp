/*
 * Decides how a request leaves the machine and performs GETs that way. proxyFor sends loopback
 * targets direct and otherwise asks liveProxy, which normalises the configured text with proxyURL,
 * takes it apart with splitURL and probes the address with a real connection. httpGet repeats that
 * choice for every redirect hop, passing each to httpDo, and httpGetBody collects its chunks up to
 * a limit. No state is kept between calls, so a proxy that starts or stops is noticed at the next
 * request.
 */
#include "net/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>

#include "base/process.h"
#include "base/strings.h"
#include "net/endpoints.h"
#include "platform/proxy.h"

namespace velmora {

urlParts splitURL(std::string_view u) {
    urlParts p;
    size_t scheme = u.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return p;
    for (char c : u.substr(0, scheme))
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return p;
    std::string_view auth = u.substr(scheme + 3);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    // The last "@" ends the user information, so a password containing "@" does not leak into the
    // host.
    if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
    for (char c : auth)
        if (static_cast<unsigned char>(c) <= ' ') return p;
    std::string_view port;
    if (!auth.empty() && auth.front() == '[') {
        size_t close = auth.find(']');
        if (close == std::string_view::npos) return p;
        p.host = std::string(auth.substr(1, close - 1));
        std::string_view rest = auth.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return p;
            port = rest.substr(1);
        }
    } else {
        size_t colon = auth.rfind(':');
        // Without a colon the count is npos, so the whole text becomes the host and the port stays
        // empty.
        p.host = std::string(auth.substr(0, colon));
        if (colon != std::string_view::npos) port = auth.substr(colon + 1);
    }
    for (char c : port)
        if (c < '0' || c > '9') return p;
    p.port = std::string(port);
    p.ok = true;
    return p;
}

// Works on the text alone, with no name lookup: a name other than "localhost" is not loopback even
// if it resolves to 127.0.0.1.
bool isLoopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        // In a mapped address the IPv4 part fills bytes 12 to 15, so byte 12 is its first octet.
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

namespace {

// Whether something accepts a TCP connection at host:port within the time.
bool accepts(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
    if (port.empty()) return false;
    // One deadline spans the lookup and all addresses, so several silent addresses do not multiply
    // the wait for connections.
    auto deadline = clock::now() + limit;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
    bool ok = false;
    for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) continue;
        int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (rc == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
            // The socket turns writable when the connection attempt ends, whether it worked or
            // not; SO_ERROR tells which.
            pollfd pfd{fd, POLLOUT, 0};
            if (left > 0 && ::poll(&pfd, 1, static_cast<int>(left)) == 1) {
                int soerr = 0;
                socklen_t len = sizeof soerr;
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
            }
        }
        ::close(fd);
        if (clock::now() >= deadline) break;
    }
    ::freeaddrinfo(res);
    return ok;
}

}  // namespace

std::string proxyURL(std::string_view text) {
    std::string_view t = trimASCII(text);
    // A URL may carry "=" in its password or query; only text whose first "="
    // comes before any "://" is a list of "kind=value" pieces.
    if (t.find('=') == std::string_view::npos || t.find("://") < t.find('=')) {
        if (!t.empty() && t.find("://") == std::string_view::npos) return "http://" + std::string(t);
        return std::string(t);
    }
    std::map<std::string, std::string> kv;
    while (true) {
        size_t semi = t.find(';');
        std::string_view piece = trimASCII(t.substr(0, semi));
        if (size_t eq = piece.find('='); eq != std::string_view::npos)
            kv[lowerASCII(std::string(piece.substr(0, eq)))] = std::string(piece.substr(eq + 1));
        if (semi == std::string_view::npos) break;
        t = t.substr(semi + 1);
    }
    if (!kv["https"].empty()) return proxyURL(kv["https"]);
    if (!kv["http"].empty()) return proxyURL(kv["http"]);
    if (!kv["socks"].empty()) return "socks5://" + kv["socks"];
    return "";
}

// The first source with text decides: if its proxy is malformed, lacks a port or does not answer,
// the result is a direct connection, not a try of the next source.
std::string liveProxy() {
    std::string raw = getenvStr("HTTPS_PROXY");
    if (raw.empty()) raw = getenvStr("https_proxy");
    if (raw.empty()) raw = platform::systemProxy();
    std::string u = proxyURL(raw);
    urlParts p = splitURL(u);
    if (!p.ok || p.host.empty()) return "";
    if (!accepts(p.host, p.port, std::chrono::milliseconds(500))) return "";
    return u;
}

result<std::string> proxyFor(const std::string& url) {
    urlParts target = splitURL(url);
    if (target.ok && isLoopback(target.host)) return std::string();
    std::string proxy = liveProxy();
    if (proxy.empty()) return std::string();
    if (!splitURL(proxy).ok) return newError("proxyconnect: invalid proxy URL " + proxy);
    return proxy;
}

// Matching is case-sensitive and the parts are lower case, so the text must be lowered first.
// Several parts mirror transportText: "unexpected EOF" is found through "eof". Changing the
// wording there can break the match here.
bool networkFailure(std::string_view t) {
    static const char* const parts[] = {"round trip",    "bag.xml",         endpoints::appleInitHostLabels,
                                        "http response to https",          "protocol version",
                                        "no such host",  "dial tcp",        "timeout",
                                        "connection reset",                "tls handshake",
                                        "eof",           "authentication request failed",
                                        "no usable authentication"};
    for (const char* p : parts)
        if (t.find(p) != std::string_view::npos) return true;
    return false;
}

error httpGet(const context& ctx, const std::string& url, const bodySink& sink) {
    const std::string prefix = "Get \"" + url + "\": ";
    httpOptions o;
    error sinkErr;  // the sink's own error goes back as it is
    // The lambda borrows sink and sinkErr by reference, which works because httpDo calls it before
    // returning.
    o.sink = [&](std::string_view chunk) -> error {
        error e = sink(chunk);
        if (e && e != httpStop) sinkErr = e;
        return e;
    };
    std::string current = url;
    // Redirects are followed here, not by the client: each hop gets its own proxy choice.
    for (int hop = 0;; ++hop) {
        if (ctx.done()) return wrap(prefix + "%w", ctx.err());
        auto proxy = proxyFor(current);
        if (!proxy.ok()) return wrap(prefix + "%w", proxy.err);
        o.proxy = proxy.value;
        auto got = httpDo(ctx, current, o);
        if (!got.ok()) return sinkErr ? sinkErr : wrap(prefix + "%w", got.err);
        long status = got.value.status;
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect && !got.value.location.empty()) {
            // hop counts from 0, so nine redirects are followed and a redirect in the tenth reply
            // ends the request.
            if (hop >= 9) return newError(prefix + "stopped after 10 redirects");
            current = got.value.location;
            continue;
        }
        // A redirect without a target ends up here too, reported by its status and the URL first
        // asked for.
        if (status != 200) return newError("HTTP " + std::to_string(status) + ": " + url);
        return {};
    }
}

result<std::string> httpGetBody(const context& ctx, const std::string& url, size_t limit) {
    std::string body;
    error err = httpGet(ctx, url, [&](std::string_view chunk) -> error {
        // The body never exceeds limit, so this cannot wrap. With a limit of 10 and two chunks of
        // 6, the second adds 4 and stops the transfer as a success; callers cannot tell a cut body
        // from one of exactly 10.
        size_t room = limit - body.size();
        body.append(chunk.substr(0, room));
        return body.size() >= limit ? httpStop : error();
    });
    if (err) return err;
    return body;
}

}  // namespace velmora
