#pragma once
// Proxy choice for outgoing connections, GET through that choice, and the
// test that tells a network failure by its text.
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "net/http_client.h"

namespace velmora {

// Proxy text ("host:port", a URL, or "https=…;http=…;socks=…") as URL text:
// "http://host:port", "socks5://host:port", or "" for none.
std::string proxyURL(std::string_view text);

// The parts of an absolute URL that the proxy rules need.
struct urlParts {
    std::string host;  // without IPv6 brackets
    std::string port;  // "" when not written
    bool ok = false;
};
// Scheme, host and port of u; ok is false when u is not of that form.
urlParts splitURL(std::string_view u);
// "localhost", 127.0.0.0/8, ::1 and ::ffff:127.x.x.x.
bool isLoopback(const std::string& host);

// The configured proxy (HTTPS_PROXY, https_proxy, then the system settings) when
// something accepts connections at its address now (0.5 s probe); "" otherwise.
// Nothing is cached: every call looks again.
std::string liveProxy();

// The proxy URL for a request to url, "" to connect directly. Loopback hosts
// ("localhost", 127.0.0.0/8, ::1) are always reached directly.
result<std::string> proxyFor(const std::string& url);

// True when the lower-cased error text marks a network failure.
bool networkFailure(std::string_view lowered);

// GET with the user agent "Velmora/1.6.25" through the proxy that proxyFor
// chooses, following redirects. Only status 200 counts; any other ends with
// "HTTP <code>: <url>" and its body is never passed on. The context bounds the
// whole request (there is no time limit of its own).
error httpGet(const context& ctx, const std::string& url, const bodySink& sink);

// The body of a GET, at most limit bytes of it (the rest is not read).
result<std::string> httpGetBody(const context& ctx, const std::string& url, size_t limit);

}  // namespace velmora
