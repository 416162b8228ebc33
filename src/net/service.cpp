/*
 * Checks the product service's settings and sends requests to its base addresses until one answers
 * with status 200. serviceConfigFrom turns the text settings into the serviceConfig that a
 * productService keeps. send walks the addresses and hands each attempt to tryOnce, which makes
 * one pinned exchange and leaves the preferred index alone; send moves that index after a success.
 * The mutex covers only the index, so the public hooks and limits are read without a lock.
 */
#include "net/service.h"

#include <algorithm>

#include "base/hex.h"
#include "base/log.h"
#include "net/http_client.h"
#include "net/proxy.h"

namespace velmora {

result<serviceConfig> serviceConfigFrom(const endpoints::serviceSettings& s) {
    serviceConfig c;
    for (const auto& u : s.urls) {
        // Only HTTPS: the pinned key is what authenticates the service.
        if (u.rfind("https://", 0) != 0 || u.size() <= 8)
            return newError("VELMORA_SERVICE_URLS: not an https address: " + u);
        c.bases.push_back(u);
    }
    if (c.bases.empty()) return newError("no product service configured");
    // Text of any other length becomes an empty string, so the size check below catches it; 64
    // digits make 32 bytes.
    c.pin = s.pinHex.size() == 64 ? fromHex(s.pinHex) : "";
    if (c.pin.size() != 32) return newError("VELMORA_SERVICE_PIN: want 64 hex digits");
    c.key = s.keyHex.size() == 64 ? fromHex(s.keyHex) : "";
    if (c.key.size() != 32) return newError("VELMORA_SERVICE_KEY: want 64 hex digits");
    return c;
}

// The velmora:: prefix is needed: without it the lambdas would name the members being initialised.
productService::productService(serviceConfig c)
    : liveProxy([] { return velmora::liveProxy(); }),
      proxyFor([](const std::string& u) { return velmora::proxyFor(u); }),
      cfg_(std::move(c)) {}

size_t productService::preferred() {
    std::lock_guard l(mu_);
    return preferred_;
}

void productService::setPreferred(size_t i) {
    std::lock_guard l(mu_);
    // An index past the end wraps round: with 3 addresses, 4 becomes 1. The empty case avoids a
    // modulo by zero.
    preferred_ = cfg_.bases.empty() ? 0 : i % cfg_.bases.size();
}

result<std::string> productService::send(const context& ctx, const std::string& method, const std::string& path,
                                         const std::string& body) {
    size_t n = cfg_.bases.size();
    if (n == 0) return newError("no product service configured");
    // Read once, so another thread moving the preference cannot make this loop skip or repeat an
    // address. With n = 3 and p = 2 the order is 2, 0, 1.
    size_t p = preferred();
    error last;
    for (size_t i = 0; i < n; i++) {
        size_t at = (p + i) % n;
        std::string url = cfg_.bases[at] + path;
        // Through the proxy choice first; while a proxy is live, directly too.
        bool live = !liveProxy().empty();
        // Round 1 leaves proxy empty and goes direct, even when round 0 failed to choose a proxy.
        for (int round = 0; round < (live ? 2 : 1); round++) {
            if (ctx.done()) return ctx.err();
            std::string proxy;
            if (round == 0) {
                auto chosen = proxyFor(url);
                if (!chosen.ok()) {
                    last = chosen.err;
                    logf("product service {}: {}", cfg_.bases[at], last.message());
                    continue;
                }
                proxy = chosen.value;
            }
            auto got = tryOnce(ctx, proxy, method, url, body);
            if (got.ok()) {
                setPreferred(at);
                return got;
            }
            last = got.err;
            logf("product service {}: {}", cfg_.bases[at], last.message());
        }
    }
    return last;
}

namespace {

// For error text only: "POST" becomes "Post", while the request keeps the method as given.
std::string methodWord(const std::string& m) {
    std::string w = m.empty() ? "GET" : m;
    for (size_t i = 1; i < w.size(); i++) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
    return w;
}

}  // namespace

result<std::string> productService::tryOnce(const context& ctx, const std::string& proxy, const std::string& method,
                                            const std::string& url, const std::string& body) const {
    const std::string prefix = methodWord(method) + " \"" + url + "\": ";
    if (ctx.done()) return wrap(prefix + "%w", ctx.err());
    httpOptions o;
    o.method = method.empty() ? "GET" : method;
    o.body = body;
    o.headers = {"Content-Type: application/json"};
    o.proxy = proxy;
    o.pin = cfg_.pin;
    o.connectLimit = connectLimit;
    o.timeLimit = exchangeLimit;
    std::string got;
    // What was read up to the limit is the answer.
    o.sink = [&](std::string_view chunk) -> error {
        // got never grows past bodyLimit, so the subtraction cannot wrap: with 10 bytes of room, a
        // 16-byte chunk adds its first 10.
        got.append(chunk.substr(0, bodyLimit - got.size()));
        return got.size() >= bodyLimit ? httpStop : error();
    };
    auto r = httpDo(ctx, url, o);
    if (!r.ok()) return wrap(prefix + "%w", r.err);
    if (r.value.status != 200) return newError("HTTP " + std::to_string(r.value.status));
    return got;
}

}  // namespace velmora
