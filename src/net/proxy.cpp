#include "net/proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "base/process.h"
#include "base/strings.h"
#include "base/version.h"
#include "net/endpoints.h"
#include "platform/proxy.h"

namespace velmora {

const error httpStop = newError("http: body read stopped");

urlParts splitURL(std::string_view u) {
    urlParts p;
    size_t scheme = u.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return p;
    for (char c : u.substr(0, scheme))
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) return p;
    std::string_view auth = u.substr(scheme + 3);
    auth = auth.substr(0, auth.find_first_of("/?#"));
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
        p.host = std::string(auth.substr(0, colon));
        if (colon != std::string_view::npos) port = auth.substr(colon + 1);
    }
    for (char c : port)
        if (c < '0' || c > '9') return p;
    p.port = std::string(port);
    p.ok = true;
    return p;
}

bool isLoopback(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

namespace {

// Whether something accepts a TCP connection at host:port within the time.
bool accepts(const std::string& host, const std::string& port, std::chrono::milliseconds limit) {
    if (port.empty()) return false;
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

namespace {

struct transfer {
    CURL* curl = nullptr;
    const context* ctx = nullptr;
    const bodySink* sink = nullptr;
    error sinkErr;
    bool stopped = false;
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<transfer*>(userp);
    size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return len;  // redirects and refusals: drop the body
    if (error e = (*t->sink)(std::string_view(data, len))) {
        if (e == httpStop)
            t->stopped = true;
        else
            t->sinkErr = e;
        return 0;  // ends the transfer
    }
    return len;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<transfer*>(userp)->ctx->done() ? 1 : 0;
}

// Transport failures in the words the rest of the program (and networkFailure)
// expect of them.
std::string transportText(CURLcode rc, const char* detail, const std::string& host) {
    std::string d = detail && *detail ? detail : curl_easy_strerror(rc);
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST: return "dial tcp: lookup " + host + ": no such host";
        case CURLE_COULDNT_RESOLVE_PROXY: return "proxyconnect tcp: no such host: " + d;
        case CURLE_COULDNT_CONNECT: return "dial tcp: " + d;
        case CURLE_OPERATION_TIMEDOUT: return "i/o timeout: " + d;
        case CURLE_SSL_CONNECT_ERROR: return "tls handshake: " + d;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE: return "unexpected EOF: " + d;
        default: return d;
    }
}

std::once_flag curlInit;

}  // namespace

error httpGet(const context& ctx, const std::string& url, const bodySink& sink) {
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::string prefix = "Get \"" + url + "\": ";
    const std::string agent = std::string("Velmora/") + appVersion;
    std::string current = url;
    for (int hop = 0;; ++hop) {
        if (ctx.done()) return wrap(prefix + "%w", ctx.err());
        auto proxy = proxyFor(current);
        if (!proxy.ok()) return wrap(prefix + "%w", proxy.err);
        std::string curlProxy = proxy.value;
        // Go-style SOCKS5: the proxy resolves the host name.
        if (curlProxy.rfind("socks5://", 0) == 0) curlProxy = "socks5h://" + curlProxy.substr(9);

        CURL* c = curl_easy_init();
        if (!c) return newError(prefix + "cannot start a request");
        transfer t;
        t.curl = c;
        t.ctx = &ctx;
        t.sink = &sink;
        char errbuf[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(c, CURLOPT_URL, current.c_str());
        curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
        // Set always: libcurl would otherwise take the proxy from the environment.
        curl_easy_setopt(c, CURLOPT_PROXY, curlProxy.c_str());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
        CURLcode rc = curl_easy_perform(c);
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
        std::string location;
        if (char* loc = nullptr; curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) location = loc;
        curl_easy_cleanup(c);

        if (t.sinkErr) return t.sinkErr;
        if (t.stopped) return {};
        if (rc == CURLE_ABORTED_BY_CALLBACK || (rc != CURLE_OK && ctx.done()))
            return wrap(prefix + "%w", ctx.err() ? ctx.err() : contextCanceled);
        if (rc != CURLE_OK) return newError(prefix + transportText(rc, errbuf, splitURL(current).host));
        bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        if (redirect && !location.empty()) {
            if (hop >= 9) return newError(prefix + "stopped after 10 redirects");
            current = location;
            continue;
        }
        if (status != 200) return newError("HTTP " + std::to_string(status) + ": " + url);
        return {};
    }
}

result<std::string> httpGetBody(const context& ctx, const std::string& url, size_t limit) {
    std::string body;
    error err = httpGet(ctx, url, [&](std::string_view chunk) -> error {
        size_t room = limit - body.size();
        body.append(chunk.substr(0, room));
        return body.size() >= limit ? httpStop : error();
    });
    if (err) return err;
    return body;
}

}  // namespace velmora
