#pragma once
// Runs the stand-in of Apple's store endpoints (tests/fixtures/apple_store) for
// one test: an HTTP proxy on 127.0.0.1 that answers CONNECT for Apple's hosts
// with its own certificate, so a real ipatool reaches it through HTTPS_PROXY and
// SSL_CERT_FILE.
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "support/scratch.h"

namespace velmora::testing {

class appleStore {
public:
    appleStore();  // throws std::runtime_error when it does not start
    ~appleStore();
    appleStore(const appleStore&) = delete;
    appleStore& operator=(const appleStore&) = delete;

    // Replaces the scenario (see the fixture's header); read again on every request.
    void scenario(const velmora::json& s) const;
    // HTTPS_PROXY, HTTP_PROXY and SSL_CERT_FILE for this store; NO_PROXY removed.
    std::vector<std::string> env() const;
    // The requests it answered: {"method", "host", "path", "payload"} (the
    // password left out), and {"proxy": request line} for each CONNECT.
    std::vector<velmora::json> requests() const;
    // The answered requests to path.
    std::vector<velmora::json> requestsTo(const std::string& path) const;
    int port() const { return port_; }

private:
    scratchDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

// The folder of the real ipatool builds (../shared/tools/ipatool beside the
// source tree, or VELMORA_IPATOOL_BUILDS), "" when this machine has none.
std::string realIpatoolDir();

}  // namespace velmora::testing
