/*
 * Sends requests to the product service over HTTPS, with the server recognised by a pinned key.
 * serviceConfigFrom turns the settings into checked addresses and keys; send goes through the
 * addresses, starting at the one that last worked, and calls tryOnce for each attempt. tryOnce
 * runs one libcurl transfer, whose callbacks share a transfer struct on its stack. The preferred
 * index is shared between calls and guarded by mu_.
 */
#include "catalog/service.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>

#include "base/hex.h"
#include "base/log.h"
#include "base/version.h"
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
    // 64 digits make 32 bytes; any other length becomes "" and fails the size test on the next
    // line, so fromHex is not given a text of the wrong length.
    c.pin = s.pinHex.size() == 64 ? fromHex(s.pinHex) : "";
    if (c.pin.size() != 32) return newError("VELMORA_SERVICE_PIN: want 64 hex digits");
    c.key = s.keyHex.size() == 64 ? fromHex(s.keyHex) : "";
    if (c.key.size() != 32) return newError("VELMORA_SERVICE_KEY: want 64 hex digits");
    return c;
}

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
    preferred_ = cfg_.bases.empty() ? 0 : i % cfg_.bases.size();
}

result<std::string> productService::send(const context& ctx, const std::string& method, const std::string& path,
                                         const std::string& body) {
    size_t n = cfg_.bases.size();
    if (n == 0) return newError("no product service configured");
    size_t p = preferred();
    error last;
    // With 3 addresses and 2 preferred, the order is 2, 0, 1. An error moves on to the next
    // attempt, an HTTP status other than 200 too, so one request may reach the service more than
    // once.
    for (size_t i = 0; i < n; i++) {
        size_t at = (p + i) % n;
        std::string url = cfg_.bases[at] + path;
        // Through the proxy choice first; while a proxy is live, directly too.
        bool live = !liveProxy().empty();
        // Round 1 leaves proxy empty, which means direct. A failed proxy choice costs only round
        // 0: with a live proxy the direct attempt still follows.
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

std::once_flag curlInit;

struct transfer {
    CURL* curl = nullptr;
    const context* ctx = nullptr;
    std::string body;
    size_t limit = 0;
    bool full = false;
};

size_t onBody(char* data, size_t size, size_t n, void* userp) {
    auto* t = static_cast<transfer*>(userp);
    size_t len = size * n;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return len;  // only the status matters then
    // body never exceeds limit, so room cannot wrap. With a limit of 100, 90 held and 20 arriving,
    // 10 are appended and the transfer ends as full.
    size_t room = t->limit - t->body.size();
    t->body.append(data, std::min(room, len));
    if (t->body.size() >= t->limit) {
        t->full = true;
        return 0;  // ends the transfer; what was read is the answer
    }
    return len;
}

int onProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero return makes libcurl abort, so a cancelled ctx ends the transfer without waiting
    // for its timeout.
    return static_cast<transfer*>(userp)->ctx->done() ? 1 : 0;
}

std::string base64(std::string_view bytes) {
    // Four characters per started group of 3 bytes, plus the NUL that EVP_EncodeBlock writes: 32
    // bytes need 45, and the resize to 44 drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// "POST" becomes "Post" and an empty method "Get"; used for error texts, not for the request.
std::string methodWord(const std::string& m) {
    std::string w = m.empty() ? "GET" : m;
    for (size_t i = 1; i < w.size(); i++) w[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(w[i])));
    return w;
}

}  // namespace

result<std::string> productService::tryOnce(const context& ctx, const std::string& proxy, const std::string& method,
                                            const std::string& url, const std::string& body) const {
    std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const std::string prefix = methodWord(method) + " \"" + url + "\": ";
    if (ctx.done()) return wrap(prefix + "%w", ctx.err());
    CURL* c = curl_easy_init();
    if (!c) return newError(prefix + "cannot start a request");
    transfer t;
    t.curl = c;
    t.ctx = &ctx;
    t.limit = bodyLimit;
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string agent = std::string("Velmora/") + appVersion;
    const std::string pinned = "sha256//" + base64(cfg_.pin);
    std::string curlProxy = proxy;
    // With socks5h the proxy resolves the host name; with socks5 libcurl would look it up on this
    // machine.
    if (curlProxy.rfind("socks5://", 0) == 0) curlProxy = "socks5h://" + curlProxy.substr(9);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // An empty value removes the header; libcurl could otherwise send "Expect: 100-continue" with
    // a larger body and wait for the reply.
    headers = curl_slist_append(headers, "Expect:");

    long total = static_cast<long>(exchangeLimit.count());
    // The nearer limit wins, but never below 1 ms: libcurl takes 0 as no timeout at all, and an
    // expired deadline would give 0 or less.
    if (auto left = ctx.remaining())
        total = std::max(1L, std::min(total, static_cast<long>(
                                                 std::chrono::duration_cast<std::chrono::milliseconds>(*left).count())));

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    std::string m = method.empty() ? "GET" : method;
    if (m != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (!body.empty()) {
        // libcurl does not copy these bytes, so body must last until the transfer ends; the
        // explicit size allows NUL bytes in it.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    // Set always: libcurl would otherwise take a proxy from the environment.
    curl_easy_setopt(c, CURLOPT_PROXY, curlProxy.c_str());
    // Empty overrides a no_proxy list from the environment, which could bypass the chosen proxy.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // A redirect is not followed and ends below as an error with its status.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which does not work when transfers run in
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // The pinned key stands in for the certificate chain and the host name.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_PINNEDPUBLICKEY, pinned.c_str());
    // The pin is only checked on a certificate: no suite that lets a server go without one.
    curl_easy_setopt(c, CURLOPT_SSL_CIPHER_LIST, "DEFAULT:!aNULL:!eNULL:!PSK:!SRP");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // Without this libcurl does not call onProgress.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    curl_slist_free_all(headers);

    // Tested before rc: onBody ends a full transfer by returning 0, which libcurl reports as a
    // write error although the cut body is the answer.
    if (t.full && status == 200) return std::move(t.body);
    if (rc == CURLE_ABORTED_BY_CALLBACK || (rc != CURLE_OK && ctx.done()))
        return wrap(prefix + "%w", ctx.err() ? ctx.err() : contextCanceled);
    if (rc != CURLE_OK) {
        // errbuf holds the more exact text but may be empty, hence the fallback.
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        switch (rc) {
            case CURLE_SSL_PINNEDPUBKEYNOTMATCH: detail = "tls: server key does not match the pinned key"; break;
            case CURLE_COULDNT_CONNECT: detail = "dial tcp: " + detail; break;
            case CURLE_OPERATION_TIMEDOUT: detail = "i/o timeout: " + detail; break;
            case CURLE_SSL_CONNECT_ERROR: detail = "tls handshake: " + detail; break;
            default: break;
        }
        return newError(prefix + detail);
    }
    if (status != 200) return newError("HTTP " + std::to_string(status));
    return std::move(t.body);
}

}  // namespace velmora
