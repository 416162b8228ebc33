// The web server under abuse from local processes: header floods, slow and
// idle connections, slow bodies, bursts of connection attempts. Small limits
// keep each case to a few seconds; the assertions are about behaviour.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <thread>
#include <vector>

#include "core/listener.h"
#include "support/raw_http.h"

using namespace velmora;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

class serverLimitsTest : public ::testing::Test {
protected:
    void start(serverLimits lim) {
        r.add("/hello", guard::none, [](app&, const request&, response& res) { writeJSON(res, json{{"ok", true}}); });
        // Reads the whole body; "extend" first asks for more time than the default.
        auto upload = [](bool extend) {
            return [extend](app&, const request& req, response& res) {
                if (extend) req.allowBodyTime(30s);
                size_t got = 0;
                bool ok = req.readBody([&](const char*, size_t n) {
                    got += n;
                    return true;
                });
                writeJSON(res, json{{"ok", ok}, {"bytes", got}});
            };
        };
        r.add("/upload", guard::none, upload(false));
        r.add("/upload-long", guard::none, upload(true));
        srv = std::make_unique<webServer>(a, r, lim);
        auto p = srv->listen("127.0.0.1", 0);
        ASSERT_TRUE(p.ok()) << p.err.message();
        port = p.value;
        srv->start();
    }
    void TearDown() override {
        if (srv) srv->shutdown(3s);
    }
    // A connection that has sent the start of a request and stops there.
    int hanging() {
        int fd = dialLoopback(port);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(sendAll(fd, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: a", 1s));
        return fd;
    }
    // True when the server has closed the connection (reading gives end of stream or an error).
    static bool closedByServer(int fd, std::chrono::milliseconds within) {
        auto until = std::chrono::steady_clock::now() + within;
        char buf[4096];
        while (std::chrono::steady_clock::now() < until) {
            pollfd pf{fd, POLLIN, 0};
            if (::poll(&pf, 1, 50) <= 0) continue;
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return true;
        }
        return false;
    }

    app a;
    router r;
    std::unique_ptr<webServer> srv;
    int port = 0;
};

}  // namespace

TEST_F(serverLimitsTest, HeaderFloodIsCutAndMemoryStaysFlat) {
    serverLimits lim;
    lim.headerBytes = 64 << 10;
    start(lim);
    long before = procStatusKiB(0, "VmRSS");
    int fd = dialLoopback(port);
    ASSERT_GE(fd, 0);
    std::string line = "X-Fill: " + std::string(1000, 'a') + "\r\n";
    std::string chunk;
    while (chunk.size() < (1u << 20)) chunk += line;
    ASSERT_TRUE(sendAll(fd, "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n", 1s));
    size_t sent = 0;
    while (sent < (256u << 20) && sendAll(fd, chunk, 2s)) sent += chunk.size();
    // The server stopped reading long before 256 MiB, and said why when it could.
    EXPECT_LT(sent, 16u << 20);
    std::string reply = readToEnd(fd, 2s);
    if (!reply.empty()) {
        EXPECT_EQ(reply.rfind("HTTP/1.1 431", 0), 0u) << reply;
    }
    ::close(fd);
    long after = procStatusKiB(0, "VmRSS");
    EXPECT_LT(after - before, 32 * 1024) << "KiB before " << before << ", after " << after;

    // Many headers within the byte limit are fine, and the server still answers.
    std::string many = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (int i = 0; i < 1000; i++) many += "X-" + std::to_string(i) + ": v\r\n";
    fd = dialLoopback(port);
    ASSERT_TRUE(sendAll(fd, many + "Connection: close\r\n\r\n", 1s));
    EXPECT_EQ(readToEnd(fd, 2s).rfind("HTTP/1.1 200", 0), 0u);
    ::close(fd);
}

TEST_F(serverLimitsTest, SlowHeadersAreCutAtTheDeadline) {
    serverLimits lim;
    lim.headerTime = 1s;
    start(lim);
    int fd = hanging();
    // One byte every 200 ms: every single wait is short, the whole is not.
    auto t0 = std::chrono::steady_clock::now();
    bool cut = false;
    for (int i = 0; i < 40 && !cut; i++) {
        std::this_thread::sleep_for(200ms);
        cut = !sendAll(fd, "a", 200ms) || closedByServer(fd, 1ms);
    }
    EXPECT_TRUE(cut);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    ::close(fd);
}

TEST_F(serverLimitsTest, SlowAndIdleClientsDoNotStarveRequests) {
    serverLimits lim;
    lim.workers = 4;
    lim.connections = 40;
    lim.headerTime = 60s;
    start(lim);
    // Far more hanging connections than workers, and more than the connection limit.
    std::vector<int> slow;
    for (int i = 0; i < 100; i++) slow.push_back(hanging());
    for (int i = 0; i < 5; i++) {
        auto reply = rawGet(port, "/hello", "", 3s);
        EXPECT_EQ(reply.status, 200) << "request " << i;
        EXPECT_LT(reply.seconds, 2.0);
    }
    // The oldest unfinished connections made room; the newest are still open.
    EXPECT_TRUE(closedByServer(slow.front(), 500ms));
    EXPECT_FALSE(closedByServer(slow.back(), 200ms));
    for (int fd : slow) ::close(fd);
}

TEST_F(serverLimitsTest, BodyHasATotalDeadlineThatRoutesCanExtend) {
    serverLimits lim;
    lim.requestTime = 1s;
    start(lim);
    auto trickle = [&](const std::string& route) {
        int fd = dialLoopback(port);
        std::string head = "POST " + route + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nContent-Length: 10\r\nConnection: close\r\n\r\n";
        EXPECT_TRUE(sendAll(fd, head, 1s));
        for (int i = 0; i < 10; i++) {
            std::this_thread::sleep_for(200ms);
            if (!sendAll(fd, "x", 200ms)) break;
        }
        std::string reply = readToEnd(fd, 3s);
        ::close(fd);
        return json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
    };
    auto cut = trickle("/upload");
    EXPECT_EQ(cut["ok"], false);
    EXPECT_LT(cut["bytes"].get<int>(), 10);
    EXPECT_EQ(trickle("/upload-long"), (json{{"ok", true}, {"bytes", 10}}));
}

TEST_F(serverLimitsTest, BurstOfConnectionAttemptsIsNotDropped) {
    // Accepting has not started: every attempt must wait in the listen queue
    // rather than be dropped (a dropped attempt is retried only after a second).
    auto p = std::make_unique<webServer>(a, r);
    auto bound = p->listen("127.0.0.1", 0);
    ASSERT_TRUE(bound.ok());
    std::vector<int> fds;
    for (int i = 0; i < 100; i++) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(bound.value));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fds.push_back(fd);
    }
    // The kernel completes queued attempts on its own, well within this.
    std::this_thread::sleep_for(300ms);
    int connected = 0;
    for (int fd : fds) {
        pollfd pf{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (::poll(&pf, 1, 0) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
            connected++;
        ::close(fd);
    }
    EXPECT_EQ(connected, 100);
}
