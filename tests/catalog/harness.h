/*
 * Drives the catalog's routes without a listening server on the app's side: get and api build a
 * request, pass it with the app object to the router, and return the filled response. The
 * constructor creates the folders, then installs a service client that knows the local server's
 * address and pin and the signer's public key. An envelope from catalogBody, served by that
 * server, therefore verifies.
 */
#pragma once
// An app object in a scratch folder with the product service client pointed at
// a local HTTPS service, and a router for the catalog's routes.
#include <filesystem>
#include <memory>
#include <string>

#include "catalog/fields.h"
#include "net/service.h"
#include "core/router.h"
#include "support/product_service.h"
#include "support/scratch.h"

namespace velmora::testing {

// Turns each pair of digits into one byte, so "0aff" gives two bytes. A single last digit is
// dropped, and std::stoi throws on text that is not hex.
inline std::string rawHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

struct catalogHarness {
    // Declared first, so the folder outlives the members that use it.
    scratchDir dir;
    app a;
    productServer srv;
    testSigner signer;
    router r;
    const std::string token = std::string(48, 'c');

    catalogHarness() {
        a.dataDir = (dir / "data").string();
        a.libDir = (dir / "data" / "library").string();
        a.outDir = (dir / "out").string();
        std::filesystem::create_directories(a.libDir);
        std::filesystem::create_directories(a.outDir);
        serviceConfig c{{srv.base()}, rawHex(srv.pin()), signer.publicKey()};
        auto s = std::make_shared<productService>(c);
        s->liveProxy = [] { return std::string(); };
        s->proxyFor = [](const std::string&) { return result<std::string>(std::string()); };
        catalogOf(a).service = s;
        r.token = token;
    }

    // The signed envelope of a catalog.
    std::string catalogBody(const velmora::json& payload) { return signer.envelope(payload.dump()); }

    response get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
        headers.emplace_back("Host", "127.0.0.1:1");
        response res;
        r.serve(a, request::make("GET", target, "", headers), res);
        return res;
    }
    response api(const std::string& route, const std::string& body) {
        response res;
        r.serve(a, request::make("POST", route, body, {{"X-Token", token}, {"Host", "127.0.0.1:1"}}), res);
        return res;
    }
};

}  // namespace velmora::testing
