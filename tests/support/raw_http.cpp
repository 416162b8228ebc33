/*
 * Drives a loopback server over bare sockets, with a steady-clock deadline on sending and reading.
 * rawGet ties the pieces together: it dials, sends one request, reads until the peer closes and
 * picks the status out of the raw text. The helpers never close the descriptor they are given;
 * whoever called dialLoopback owns it.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace velmora::testing {

using sclock = std::chrono::steady_clock;

namespace {

int msLeft(sclock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - sclock::now()).count();
    // Clamped at 0 because poll takes a negative timeout as "wait for ever".
    return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

int dialLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string& data, std::chrono::milliseconds limit) {
    auto until = sclock::now() + limit;
    size_t off = 0;
    while (off < data.size()) {
        pollfd pf{fd, POLLOUT, 0};
        int pr = ::poll(&pf, 1, msLeft(until));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return false;
        if (pf.revents & (POLLERR | POLLHUP)) return false;
        // The socket is blocking, so MSG_DONTWAIT keeps a large send from waiting past the
        // deadline, and MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A short
        // send advances off and the loop polls again.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string readToEnd(int fd, std::chrono::milliseconds limit) {
    auto until = sclock::now() + limit;
    std::string out;
    char buf[16384];
    for (;;) {
        pollfd pf{fd, POLLIN, 0};
        int pr = ::poll(&pf, 1, msLeft(until));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // Close, reset and timeout all end the loop alike, and the bytes received so far are kept.
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

rawReply rawGet(int port, const std::string& target, const std::string& token, std::chrono::milliseconds limit) {
    rawReply r;
    auto t0 = sclock::now();
    int fd = dialLoopback(port);
    if (fd < 0) return r;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!token.empty()) req += "X-Token: " + token + "\r\n";
    req += "Connection: close\r\n\r\n";
    if (sendAll(fd, req, limit)) {
        // Connecting and sending use up part of the limit, and reading gets the rest. With 0 left,
        // bytes already queued are still read.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t0 + limit - sclock::now());
        r.text = readToEnd(fd, left.count() > 0 ? left : std::chrono::milliseconds(0));
    }
    ::close(fd);
    r.seconds = std::chrono::duration<double>(sclock::now() - t0).count();
    // In "HTTP/1.1 200 OK" the code starts at offset 9 and ends at 12, hence the minimum length;
    // atoi stops at the space.
    if (r.text.rfind("HTTP/1.", 0) == 0 && r.text.size() >= 12) r.status = std::atoi(r.text.c_str() + 9);
    return r;
}

long procStatusKiB(pid_t pid, const char* field) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    // The colon makes the field name match whole: "VmRSS:   5120 kB" gives 5120.
    std::string line, want = std::string(field) + ":";
    while (std::getline(in, line))
        if (line.rfind(want, 0) == 0) return std::atol(line.c_str() + want.size());
    return -1;
}

}  // namespace velmora::testing
