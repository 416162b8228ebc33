#pragma once
// The program's one HTTP client: every outgoing request (GETs of outside
// addresses, the product service, downloads, the running copy's ping) is one
// call of httpDo with its options, over libcurl.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora {

// Receives a successful (status 200) response body chunk by chunk. Returning
// an error ends the request with it; returning httpStop ends it early as a
// success.
using bodySink = std::function<error(std::string_view chunk)>;
extern const error httpStop;

struct httpOptions {
    std::string method = "GET";
    std::string body;                  // sent when not empty
    std::vector<std::string> headers;  // "Name: value"
    // The proxy URL ("" connects directly). Always used as given: the
    // environment's proxy variables are never read here (see proxyFor).
    std::string proxy;
    // 32 bytes: the SHA-256 of the server's SubjectPublicKeyInfo. Set, it stands
    // in for the certificate chain and the host name, and only HTTPS is spoken.
    std::string pin;
    bool followRedirects = false;  // at most 10, http and https only
    std::chrono::milliseconds connectLimit{0};  // TCP connect and TLS handshake; 0: none of its own
    std::chrono::milliseconds timeLimit{0};     // the whole exchange; 0: the context's deadline only
    bodySink sink;                              // unset: the body is dropped
    // Called once before the first body byte of a 200 reply with the declared
    // length (-1 when not declared).
    std::function<void(int64_t declared)> onStart;
};

struct httpResult {
    long status = 0;
    std::string location;  // of a redirect not followed
};

// One exchange. The error is the transport's (in the words networkFailure
// knows), the context's own when it ended, or the sink's; a status other than
// 200 is no error here, and its body never reaches the sink.
result<httpResult> httpDo(const context& ctx, const std::string& url, const httpOptions& o);

}  // namespace velmora
