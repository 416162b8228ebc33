#pragma once
// The client of the product service, the maker's HTTPS service for the signed
// catalog, catalog icons and release records. It hides which of its base
// addresses answers, whether a proxy is used, and how the server is known:
// by the SHA-256 of its certificate's key (SubjectPublicKeyInfo), pinned,
// instead of a certificate chain.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/endpoints.h"

namespace velmora {

struct serviceConfig {
    std::vector<std::string> bases;  // "https://host[:port]", in order of preference
    std::string pin;                 // 32 bytes: SHA-256 of the server's SubjectPublicKeyInfo
    std::string key;                 // 32 bytes: the Ed25519 public key of signed documents
};

// The configuration from the settings, or why there is none ("no product
// service configured", or which setting is malformed).
result<serviceConfig> serviceConfigFrom(const endpoints::serviceSettings& s);

class productService {
public:
    explicit productService(serviceConfig c);

    // The body of path from the first base address that answers, starting at
    // the one that answered last; each address through the proxy choice and,
    // while a proxy is live, directly as well. The last error when all fail.
    result<std::string> send(const context& ctx, const std::string& method, const std::string& path,
                             const std::string& body = "");
    // One request through proxy ("" for none): status 200 only, the body cut at bodyLimit.
    result<std::string> tryOnce(const context& ctx, const std::string& proxy, const std::string& method,
                                const std::string& url, const std::string& body) const;

    const std::string& key() const { return cfg_.key; }
    const std::vector<std::string>& bases() const { return cfg_.bases; }
    size_t preferred();
    void setPreferred(size_t i);

    // Fixed before the first request.
    std::function<std::string()> liveProxy;                          // a live proxy now, "" for none
    std::function<result<std::string>(const std::string&)> proxyFor;  // the proxy for one address
    std::chrono::milliseconds connectLimit{6000};                    // TCP connect and TLS handshake
    std::chrono::milliseconds exchangeLimit{10000};                  // the whole exchange
    size_t bodyLimit = 4u << 20;

private:
    serviceConfig cfg_;
    std::mutex mu_;  // guards preferred_
    size_t preferred_ = 0;
};

}  // namespace velmora
