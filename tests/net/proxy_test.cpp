#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <thread>

#include "base/context.h"
#include "base/strings.h"
#include "net/proxy.h"
#include "support/test_proxy.h"

namespace velmora {
namespace {

// Proxy variables for one test, all restored afterwards.
struct proxyEnv {
    static constexpr const char* names[] = {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                                            "all_proxy",   "NO_PROXY",    "no_proxy"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    proxyEnv() {
        for (const char* n : names) {
            const char* v = std::getenv(n);
            saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
            ::unsetenv(n);
        }
    }
    ~proxyEnv() {
        for (auto& [n, v] : saved)
            if (v)
                ::setenv(n.c_str(), v->c_str(), 1);
            else
                ::unsetenv(n.c_str());
    }
    void set(const char* n, const std::string& v) { ::setenv(n, v.c_str(), 1); }
};

// A plain origin server that records what it was asked.
struct origin {
    httplib::Server srv;
    std::thread th;
    int port = 0;
    std::mutex mu;
    std::vector<std::string> agents;
    origin() {
        srv.Get("/ok", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard l(mu);
            agents.push_back(req.get_header_value("User-Agent"));
            res.set_content("hello", "text/plain");
        });
        srv.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("not here", "text/plain");
        });
        srv.Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/ok"); });
        srv.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return sink.write("x", 1);
            });
        });
        port = srv.bind_to_any_port("127.0.0.1");
        th = std::thread([this] { srv.listen_after_bind(); });
        while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~origin() {
        srv.stop();
        th.join();
    }
    std::string url(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(port) + path;
    }
};

TEST(LiveProxy, ProbesTheConfiguredAddress) {
    proxyEnv env;
    testing::testProxy proxy;
    const std::string dead = "127.0.0.1:" + std::to_string(testing::deadPort());

    EXPECT_EQ(liveProxy(), "");  // nothing configured (no desktop proxy on test machines)
    env.set("HTTPS_PROXY", proxy.address());
    EXPECT_EQ(liveProxy(), "http://" + proxy.address());
    env.set("HTTPS_PROXY", "https=" + proxy.address() + ";socks=10.0.0.6:2");
    EXPECT_EQ(liveProxy(), "http://" + proxy.address());
    env.set("HTTPS_PROXY", dead);
    EXPECT_EQ(liveProxy(), "");
    env.set("HTTPS_PROXY", "127.0.0.1");  // no port: nothing to probe
    EXPECT_EQ(liveProxy(), "");
    env.set("HTTPS_PROXY", "");
    env.set("https_proxy", proxy.address());
    EXPECT_EQ(liveProxy(), "http://" + proxy.address());
    ::unsetenv("https_proxy");
    env.set("HTTP_PROXY", proxy.address());
    env.set("http_proxy", proxy.address());
    EXPECT_EQ(liveProxy(), "");  // the plain-web variables never count
}

TEST(ProxyFor, LoopbackIsAlwaysDirect) {
    proxyEnv env;
    testing::testProxy proxy;
    env.set("HTTPS_PROXY", proxy.address());
    for (const char* u : {"http://127.0.0.1:8080/x", "http://127.200.1.1/", "http://[::1]:99/", "https://localhost/",
                          "http://user@localhost:5/p"}) {
        auto p = proxyFor(u);
        ASSERT_TRUE(p.ok()) << u;
        EXPECT_EQ(p.value, "") << u;
    }
    for (const char* u : {"https://api.github.com/repos", "http://localhost.example/", "http://128.0.0.1/"}) {
        auto p = proxyFor(u);
        ASSERT_TRUE(p.ok()) << u;
        EXPECT_EQ(p.value, "http://" + proxy.address()) << u;
    }
    env.set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(testing::deadPort()));
    auto p = proxyFor("https://api.github.com/");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.value, "");
}

TEST(HttpGet, StatusAgentAndRedirects) {
    proxyEnv env;
    origin o;
    auto body = httpGetBody(context::background(), o.url("127.0.0.1", "/ok"), 1 << 20);
    ASSERT_TRUE(body.ok()) << body.err.message();
    EXPECT_EQ(body.value, "hello");
    {
        std::lock_guard l(o.mu);
        ASSERT_EQ(o.agents.size(), 1u);
        EXPECT_EQ(o.agents[0], "Velmora/1.6.25");
    }
    auto moved = httpGetBody(context::background(), o.url("127.0.0.1", "/moved"), 1 << 20);
    ASSERT_TRUE(moved.ok()) << moved.err.message();
    EXPECT_EQ(moved.value, "hello");

    auto limited = httpGetBody(context::background(), o.url("127.0.0.1", "/ok"), 3);
    ASSERT_TRUE(limited.ok());
    EXPECT_EQ(limited.value, "hel");

    bool sinkCalled = false;
    const std::string missing = o.url("127.0.0.1", "/missing");
    error err = httpGet(context::background(), missing, [&](std::string_view) {
        sinkCalled = true;
        return error();
    });
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "HTTP 404: " + missing);
    EXPECT_FALSE(sinkCalled);

    error refused = httpGet(context::background(), "http://127.0.0.1:" + std::to_string(testing::deadPort()) + "/",
                            [](std::string_view) { return error(); });
    ASSERT_TRUE(refused);
    EXPECT_TRUE(networkFailure(lowerUnicode(refused.message()))) << refused.message();
}

TEST(HttpGet, EndsWithItsContext) {
    proxyEnv env;
    origin o;
    auto [ctx, cancel] = withCancel(context::background());
    std::thread canceller([&, c = cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        c();
    });
    auto start = clock::now();
    error err = httpGet(ctx, o.url("127.0.0.1", "/slow"), [](std::string_view) { return error(); });
    canceller.join();
    EXPECT_TRUE(is(err, contextCanceled)) << err.message();
    EXPECT_LT(clock::now() - start, std::chrono::seconds(3));

    auto [dl, cancel2] = withTimeout(context::background(), std::chrono::milliseconds(200));
    error late = httpGet(dl, o.url("127.0.0.1", "/slow"), [](std::string_view) { return error(); });
    EXPECT_TRUE(is(late, deadlineExceeded)) << late.message();
    cancel2();
}

TEST(HttpGet, UsesOnlyTheChosenProxy) {
    proxyEnv env;
    origin o;
    testing::testProxy proxy;
    // 0.0.0.0 is not a loopback name for the proxy rules, yet a direct
    // connection to it stays on this machine.
    const std::string target = o.url("0.0.0.0", "/ok");
    env.set("HTTPS_PROXY", proxy.address());
    auto via = httpGetBody(context::background(), target, 1 << 20);
    ASSERT_TRUE(via.ok()) << via.err.message();
    EXPECT_EQ(via.value, "hello");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_EQ(proxy.requests()[0], "GET " + target + " HTTP/1.1");

    // Loopback goes direct although the proxy is up.
    ASSERT_TRUE(httpGetBody(context::background(), o.url("127.0.0.1", "/ok"), 1 << 20).ok());
    ASSERT_TRUE(httpGetBody(context::background(), o.url("localhost", "/ok"), 1 << 20).ok());
    EXPECT_EQ(proxy.requests().size(), 1u);

    // libcurl's own proxy variables are never obeyed: only HTTPS_PROXY/https_proxy count.
    ::unsetenv("HTTPS_PROXY");
    for (const char* n : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) env.set(n, proxy.address());
    auto direct = httpGetBody(context::background(), target, 1 << 20);
    ASSERT_TRUE(direct.ok()) << direct.err.message();
    EXPECT_EQ(proxy.requests().size(), 1u);

    // A proxy that is down is skipped: the request goes direct.
    for (const char* n : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(n);
    env.set("HTTPS_PROXY", "127.0.0.1:" + std::to_string(testing::deadPort()));
    auto fallback = httpGetBody(context::background(), target, 1 << 20);
    ASSERT_TRUE(fallback.ok()) << fallback.err.message();
    EXPECT_EQ(fallback.value, "hello");
}

}  // namespace
}  // namespace velmora
