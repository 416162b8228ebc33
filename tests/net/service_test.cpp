// The product service client against local HTTPS servers: the order of base
// addresses, the pinned key, status and size rules, and the proxy attempts.
#include <gtest/gtest.h>

#include "net/service.h"
#include "support/product_service.h"
#include "support/test_proxy.h"

using namespace velmora;
using velmora::testing::deadPort;
using velmora::testing::productServer;
using velmora::testing::testProxy;

namespace {

std::string bytesOfHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// A client that never sees the machine's proxy settings.
std::unique_ptr<productService> client(const std::vector<std::string>& bases, const std::string& pinHex) {
    serviceConfig c;
    c.bases = bases;
    c.pin = bytesOfHex(pinHex);
    c.key = std::string(32, 'k');
    auto s = std::make_unique<productService>(c);
    s->liveProxy = [] { return std::string(); };
    s->proxyFor = [](const std::string&) { return result<std::string>(std::string()); };
    return s;
}

std::string dead() { return "https://127.0.0.1:" + std::to_string(deadPort()); }

}  // namespace

TEST(ProductService, Settings) {
    std::string pin(64, 'a'), key(64, 'b');
    auto ok = serviceConfigFrom({{"https://a.example", "https://b.example:8443"}, pin, key});
    ASSERT_TRUE(ok.ok()) << ok.err.message();
    EXPECT_EQ(ok.value.bases.size(), 2u);
    EXPECT_EQ(ok.value.pin, std::string(32, '\xaa'));
    EXPECT_EQ(ok.value.key.size(), 32u);

    struct row {
        endpoints::serviceSettings s;
        std::string error;
    };
    std::vector<row> rows = {
        {{{}, pin, key}, "no product service configured"},
        {{{"http://a.example"}, pin, key}, "VELMORA_SERVICE_URLS: not an https address: http://a.example"},
        {{{"https://a.example"}, "", key}, "VELMORA_SERVICE_PIN: want 64 hex digits"},
        {{{"https://a.example"}, std::string(64, 'g'), key}, "VELMORA_SERVICE_PIN: want 64 hex digits"},
        {{{"https://a.example"}, pin, std::string(62, 'b')}, "VELMORA_SERVICE_KEY: want 64 hex digits"},
    };
    for (auto& r : rows) {
        auto got = serviceConfigFrom(r.s);
        ASSERT_FALSE(got.ok()) << r.error;
        EXPECT_EQ(got.err.message(), r.error);
    }
}

TEST(ProductService, OrderOfAddressesAndPinnedKey) {
    productServer good, impostor;
    good.serve("/catalog", "the catalog");
    impostor.serve("/catalog", "forged");
    // Positions: 0 answers, 1 presents another key, 2 is down.
    auto s = client({good.base(), impostor.base(), dead()}, good.pin());

    s->setPreferred(1);
    auto got = s->send(context::background(), "GET", "/catalog");
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value, "the catalog");
    EXPECT_EQ(impostor.connections(), 1);  // tried first, refused at the handshake
    EXPECT_EQ(impostor.hits("/catalog"), 0);
    EXPECT_EQ(good.hits("/catalog"), 1);
    EXPECT_EQ(s->preferred(), 0u);

    // The next call starts where the last answer came from.
    ASSERT_TRUE(s->send(context::background(), "GET", "/catalog").ok());
    EXPECT_EQ(impostor.connections(), 1);
    EXPECT_EQ(good.hits("/catalog"), 2);

    // Only the impostor: the pin refuses it like an unreachable server.
    auto only = client({impostor.base()}, good.pin());
    auto refused = only->send(context::background(), "GET", "/catalog");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.err.message().find("pinned key"), std::string::npos) << refused.err.message();
    EXPECT_EQ(impostor.hits("/catalog"), 0);
}

TEST(ProductService, StatusSizeAndHeaders) {
    productServer srv;
    srv.serve("/missing", "nope", 404);
    srv.serve("/same", "", 304);
    std::string big(4 * 1024 * 1024 + 4096, 'x');
    big[4 * 1024 * 1024 - 1] = 'y';
    srv.serve("/big", big);
    srv.serve("/small", "{}");
    auto s = client({srv.base(), srv.base()}, srv.pin());

    auto missing = s->send(context::background(), "GET", "/missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.err.message(), "HTTP 404");
    EXPECT_EQ(srv.hits("/missing"), 2);  // the next address was tried too
    auto same = s->send(context::background(), "GET", "/same");
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.err.message(), "HTTP 304");

    auto cut = s->send(context::background(), "GET", "/big");
    ASSERT_TRUE(cut.ok()) << cut.err.message();
    EXPECT_EQ(cut.value.size(), 4u * 1024 * 1024);
    EXPECT_EQ(cut.value.back(), 'y');

    ASSERT_TRUE(s->send(context::background(), "GET", "/small").ok());
    std::string head = srv.heads().back();
    EXPECT_EQ(head.substr(0, head.find("\r\n")), "GET /small HTTP/1.1");
    EXPECT_NE(head.find("User-Agent: Velmora/1.6.25\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: application/json"), std::string::npos) << head;

    // A cancelled context ends the request without trying the others.
    auto [ctx, cancel] = withCancel(context::background());
    cancel();
    EXPECT_FALSE(s->send(ctx, "GET", "/small").ok());
    EXPECT_EQ(srv.hits("/small"), 1);
}

TEST(ProductService, ThroughTheProxyThenDirect) {
    productServer srv;
    srv.serve("/catalog", "via tunnel");
    testProxy proxy;
    std::string proxyURL = "http://" + proxy.address();
    std::string down = dead();

    // A live proxy: each address through the proxy, then directly, before the next one.
    auto s = client({down, srv.base()}, srv.pin());
    s->liveProxy = [proxyURL] { return proxyURL; };
    s->proxyFor = [proxyURL](const std::string&) { return result<std::string>(proxyURL); };
    auto got = s->send(context::background(), "GET", "/catalog");
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value, "via tunnel");
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], "CONNECT " + down.substr(8) + " HTTP/1.1");
    EXPECT_EQ(seen[1], "CONNECT 127.0.0.1:" + std::to_string(srv.port()) + " HTTP/1.1");

    // A proxy that is live but cannot reach the service: the direct attempt answers.
    auto viaDead = client({srv.base()}, srv.pin());
    std::string deadProxy = "http://127.0.0.1:" + std::to_string(deadPort());
    viaDead->liveProxy = [proxyURL] { return proxyURL; };
    viaDead->proxyFor = [deadProxy](const std::string&) { return result<std::string>(deadProxy); };
    ASSERT_TRUE(viaDead->send(context::background(), "GET", "/catalog").ok());
    EXPECT_EQ(srv.hits("/catalog"), 2);

    // Without a live proxy there is one attempt per address.
    auto noProxy = client({down}, srv.pin());
    int asked = 0;
    noProxy->proxyFor = [&asked](const std::string&) {
        asked++;
        return result<std::string>(std::string());
    };
    EXPECT_FALSE(noProxy->send(context::background(), "GET", "/catalog").ok());
    EXPECT_EQ(asked, 1);
}
