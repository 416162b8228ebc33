/*
 * Runs a small forward proxy on loopback for tests. The constructor opens a listening socket on a
 * port the kernel picks and starts an acceptor thread, which hands each accepted connection to a
 * worker thread of its own. A worker reads the request head, records its first line, then either
 * tunnels bytes both ways or forwards one rewritten request and relays the answer. Host names in
 * targets are never looked up, since only the port counts. The request log and the worker list are
 * shared between threads under one mutex.
 */
#include "support/test_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace velmora::testing {

namespace {

// The address is bound with port 0, so the kernel picks a free port and getsockname reads back
// which one it was. Returns -1 and leaves *port alone when bind or listen fails.
int listenLoopback(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// send may take only part of the data, so this loops until all of it is gone. MSG_NOSIGNAL turns a
// closed peer into a false return, where SIGPIPE would end the whole test process.
bool sendAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int deadPort() {
    int port = 0;
    int fd = listenLoopback(&port);
    ::close(fd);
    return port;
}

testProxy::testProxy() {
    listenFd_ = listenLoopback(&port_);
    if (listenFd_ < 0) throw std::runtime_error("proxy: cannot listen");
    acceptor_ = std::thread([this] {
        while (!stop_) {
            pollfd pfd{listenFd_, POLLIN, 0};
            // The 50 ms limit lets the loop look at stop_ again even when no client comes, so it
            // bounds how long the destructor waits for this thread.
            if (::poll(&pfd, 1, 50) != 1) continue;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard l(mu_);
            workers_.emplace_back([this, fd] { serveOne(fd); });
        }
    });
}

testProxy::~testProxy() {
    stop_ = true;
    // The acceptor goes first: once it has ended, nothing uses listenFd_ or adds to workers_ any
    // more.
    acceptor_.join();
    ::close(listenFd_);
    std::lock_guard l(mu_);
    for (auto& w : workers_) w.join();
}

std::vector<std::string> testProxy::requests() {
    std::lock_guard l(mu_);
    return requests_;
}

// One request per connection: read the head, rewrite it to origin form with
// "Connection: close", relay the answer until the server closes.
void testProxy::serveOne(int fd) {
    std::string head;
    char buf[16384];
    // Reading ends at the blank line, at 64 KiB, after 5 s of silence or when the client closes.
    // What has arrived by then is still handled below.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, 5000) != 1) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
    }
    std::string line = head.substr(0, head.find("\r\n"));
    if (line.empty()) {  // a probe that only connected
        ::close(fd);
        return;
    }
    {
        std::lock_guard l(mu_);
        requests_.push_back(line);
    }
    // "GET http://host:port/path HTTP/1.1"
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    std::string target = sp1 < sp2 ? line.substr(sp1 + 1, sp2 - sp1 - 1) : "";
    if (line.rfind("CONNECT ", 0) == 0) {
        // "CONNECT host:port HTTP/1.1": a tunnel to 127.0.0.1 on that port.
        size_t colon = target.rfind(':');
        // The host part is ignored and only the digits after the last colon are used. A target
        // without a colon takes the same 502 path as a refused connection.
        int up = colon == std::string::npos ? -1 : connectLoopback(std::atoi(target.c_str() + colon + 1));
        if (up < 0) {
            sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
        } else if (sendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
            // Index 0 is the client and index 1 the upstream. The tunnel ends when either side
            // closes or fails, or when both are silent for 10 s.
            for (bool open = true; open;) {
                pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
                if (::poll(p, 2, 10000) <= 0) break;
                for (int i = 0; i < 2 && open; i++) {
                    // A hang-up or error also leads to recv, which then returns 0 or less and
                    // clears open.
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                    open = n > 0 && sendAll(i == 0 ? up : fd, std::string(buf, static_cast<size_t>(n)));
                }
            }
        }
        if (up >= 0) ::close(up);
        ::close(fd);
        return;
    }
    int upstream = -1;
    if (target.rfind("http://", 0) == 0) {
        std::string rest = target.substr(7);
        size_t slash = rest.find('/');
        std::string hostport = rest.substr(0, slash);
        std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
        size_t colon = hostport.rfind(':');
        int port = colon == std::string::npos ? 80 : std::atoi(hostport.c_str() + colon + 1);
        upstream = connectLoopback(port);
        if (upstream >= 0) {
            std::string rewritten = line.substr(0, sp1) + " " + path + line.substr(sp2) + "\r\nConnection: close";
            // This slice starts at the CRLF that ends the request line and stops before the blank
            // line, so each header in it follows a CRLF. The loop below relies on that.
            std::string headers = head.substr(line.size(), head.find("\r\n\r\n") - line.size());
            size_t pos = 0;
            while ((pos = headers.find("\r\n", pos)) != std::string::npos) {
                size_t end = headers.find("\r\n", pos + 2);
                std::string h = headers.substr(pos + 2, end == std::string::npos ? std::string::npos : end - pos - 2);
                std::string lower = h;
                for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // Proxy headers concern this hop only. The client's own Connection header is
                // dropped because a keep-alive would contradict the "close" added above, and the
                // relay loop ends only when the server closes.
                if (lower.rfind("proxy-", 0) != 0 && lower.rfind("connection", 0) != 0 && !h.empty())
                    rewritten += "\r\n" + h;
                if (end == std::string::npos) break;
                pos = end;
            }
            rewritten += "\r\n\r\n";
            if (sendAll(upstream, rewritten)) {
                for (;;) {
                    ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
                    if (n <= 0 || !sendAll(fd, std::string(buf, static_cast<size_t>(n)))) break;
                }
            }
            ::close(upstream);
        }
    }
    // upstream keeps its old number after being closed, so this 502 goes out only when no
    // connection was made, never after a relayed answer.
    if (upstream < 0) sendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ::close(fd);
}

}  // namespace velmora::testing
