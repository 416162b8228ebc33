/*
 * Listens on a Unix socket or a loopback port and passes each connection, with its first request
 * already decoded, to a handler on a thread of its own. The acceptor thread adds to workers_ and
 * the workers add to requests_, both under m_. The static helpers read and write two framings: the
 * 16-byte little-endian header of the first request and reply(), and the 4-byte big-endian length
 * of readFrame() and sendFrame().
 */
#include "support/fakemux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace velmora::testing {

namespace {

// recv may return less than asked, so this loops until n bytes are in. It returns false at end of
// stream or on an error, even if some bytes have arrived by then.
bool readAll(int fd, void* buf, size_t n) {
    auto p = static_cast<char*>(buf);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

fakeMux::fakeMux(handler h, bool tcp, const std::string& socketName) : h_(std::move(h)) {
    if (tcp) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
        socklen_t len = sizeof sa;
        // The port was left at 0, so the system chose a free one; this reads it back for the
        // address.
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
        address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    } else {
        address_ = (dir_ / socketName).string();
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, address_.c_str(), sizeof sa.sun_path - 1);
        if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
    }
    ::listen(listenFd_, 16);
    // The socket already listens here, so a client can connect as soon as the constructor returns.
    acceptor_ = std::thread([this] { acceptLoop(); });
}

fakeMux::~fakeMux() {
    stop_ = true;
    acceptor_.join();
    ::close(listenFd_);
    // The acceptor is joined first, so no worker can be added any more. The workers are joined
    // without the lock because they take m_ to record their request. A handler that does not
    // return blocks the destructor here.
    std::vector<std::thread> ws;
    {
        std::lock_guard l(m_);
        ws.swap(workers_);
    }
    for (auto& w : ws) w.join();
}

void fakeMux::acceptLoop() {
    while (!stop_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 50 ms timeout lets the loop notice stop_ when nobody connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept(listenFd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard l(m_);
        workers_.emplace_back([this, fd] {
            request req;
            if (readRequest(fd, req)) {
                {
                    std::lock_guard l2(m_);
                    // Recorded before the handler runs, so a client that has its reply will find
                    // the request in requests().
                    requests_.push_back(req);
                }
                h_(fd, req);
            }
            ::close(fd);
        });
    }
}

std::vector<fakeMux::request> fakeMux::requests() {
    std::lock_guard l(m_);
    return requests_;
}

std::string fakeMux::reply(const plist::dict& msg, uint32_t tag) {
    auto body = plist::encodePlist(plist::value(msg)).value;
    std::string out;
    // The first word counts the 16 header bytes as well: a body of 300 bytes gives 316, sent as 3c
    // 01 00 00.
    for (uint32_t v : {uint32_t(16 + body.size()), 1u, 8u, tag})
        for (int i = 0; i < 4; i++) out.push_back(char((v >> (8 * i)) & 0xff));
    return out + body;
}

void fakeMux::send(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE that would end the test process.
        ssize_t r = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (r <= 0) return;
        off += size_t(r);
    }
}

bool fakeMux::readRequest(int fd, request& out) {
    unsigned char hdr[16];
    if (!readAll(fd, hdr, 16)) return false;
    uint32_t len = le32(hdr);
    out.version = le32(hdr + 4);
    out.type = le32(hdr + 8);
    out.tag = le32(hdr + 12);
    // The length includes the header, so a value below 16 would wrap around in the subtraction
    // below. The 16 MiB limit keeps a malformed length from allocating a huge buffer.
    if (len < 16 || len > (16u << 20)) return false;
    std::string body(len - 16, '\0');
    if (!readAll(fd, body.data(), body.size())) return false;
    auto d = plist::decodePlistDict(body);
    if (!d.ok()) return false;
    out.msg = std::move(d.value);
    return true;
}

bool fakeMux::readFrame(int fd, plist::dict& out) {
    unsigned char hdr[4];
    if (!readAll(fd, hdr, 4)) return false;
    uint32_t n = uint32_t(hdr[0]) << 24 | uint32_t(hdr[1]) << 16 | uint32_t(hdr[2]) << 8 | hdr[3];
    std::string body(n, '\0');
    if (!readAll(fd, body.data(), n)) return false;
    auto d = plist::decodePlistDict(body);
    if (!d.ok()) return false;
    out = std::move(d.value);
    return true;
}

void fakeMux::sendFrame(int fd, const plist::dict& msg) {
    auto body = plist::encodePlist(plist::value(msg)).value;
    uint32_t n = uint32_t(body.size());
    // Most significant byte first, and the length leaves out these four bytes: a body of 300 bytes
    // starts with 00 00 01 2c.
    std::string out{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    send(fd, out + body);
}

void fakeMux::waitClosed(int fd) {
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
}

}  // namespace velmora::testing
