/*
 * Gives blocking-style reads and writes over non-blocking sockets, with deadlines and
 * cancellation. A transfer tries the system call first and polls only when the socket is not
 * ready, so data already received is returned even after the deadline has passed. Cancelling the
 * bound context shuts the socket down, which wakes a waiting poll, and the context's error is then
 * reported instead of the socket's. Dialling yields a connected descriptor that is wrapped and
 * bound to the same context.
 */
#include "device/conn.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device/conn_internal.h"

namespace velmora {

const error errTimeout = newError("i/o timeout");
const error errEOF = newError("EOF");
const error errUnexpectedEOF = newError("unexpected EOF");

namespace {

#ifdef MSG_NOSIGNAL
// Without this flag, or the socket option set below where the platform has that instead, writing
// to a connection the peer has closed would raise SIGPIPE and by default end the process.
constexpr int sendFlags = MSG_NOSIGNAL;
#else
constexpr int sendFlags = 0;
#endif

void prepareSocket(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    fcntl(fd, F_SETFD, FD_CLOEXEC);
#ifdef SO_NOSIGPIPE
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

// Milliseconds until tp for poll(), rounded up; -1 without a deadline.
int pollTimeout(clock::time_point tp) {
    // A default-constructed time point stands for no deadline. Rounding up matters because callers
    // take 0 as expired: 0.4 ms left gives 1, not an early timeout. The cap is harmless, as
    // callers loop and compute the rest again.
    if (tp == clock::time_point{}) return -1;
    auto left = tp - clock::now();
    if (left <= clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

}  // namespace

socketState::~socketState() {
    reg = {};
    close();
}

// The lock is shared with the cancellation callback, so that callback cannot shut down a
// descriptor number already closed and reused. Setting -1 makes a second close do nothing and
// later transfers fail cleanly.
void socketState::close() {
    std::lock_guard l(m);
    if (fd >= 0) ::close(fd);
    fd = -1;
}

error socketState::ioError(const char* op, int errnum) {
    // A shutdown by cancellation surfaces as an ordinary socket failure, so the context is asked
    // first.
    if (auto e = ctx.err()) return e;
    return newError(std::string(op) + ": " + std::strerror(errnum));
}

error socketState::waitFor(short events, clock::time_point deadline, const char* op) {
    for (;;) {
        if (auto e = ctx.err()) return e;
        int t = pollTimeout(deadline);
        if (t == 0) return wrap(std::string(op) + ": %w", errTimeout);
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, t);
        // Hang-ups and socket errors also count as ready; the caller's next recv or send reports
        // them.
        if (r > 0) return {};
        if (r < 0 && errno != EINTR) return ioError(op, errno);
    }
}

result<size_t> socketState::recvSome(void* buf, size_t n) {
    if (fd < 0) return newError("read: use of closed connection");
    // Must return before recv, whose 0 result would be read as the end of the stream.
    if (n == 0) return size_t(0);
    for (;;) {
        if (auto e = ctx.err()) return e;
        ssize_t r = ::recv(fd, buf, n, 0);
        if (r > 0) return size_t(r);
        if (r == 0) {
            if (auto e = ctx.err()) return e;  // shut down by cancellation
            return errEOF;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ioError("read", errno);
        if (auto e = waitFor(POLLIN, readDeadline, "read")) return e;
    }
}

error socketState::sendAll(const void* buf, size_t n) {
    if (fd < 0) return newError("write: use of closed connection");
    auto p = static_cast<const char*>(buf);
    while (n > 0) {
        if (auto e = ctx.err()) return e;
        ssize_t r = ::send(fd, p, n, sendFlags);
        if (r >= 0) {
            // The kernel may accept only part of the buffer, so the loop goes on with the rest.
            p += r;
            n -= size_t(r);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return ioError("write", errno);
        if (auto e = waitFor(POLLOUT, writeDeadline, "write")) return e;
    }
    return {};
}

deviceConn::~deviceConn() = default;

result<size_t> deviceConn::read(void* buf, size_t n) { return s_->recvSome(buf, n); }

error deviceConn::write(const void* buf, size_t n) { return s_->sendAll(buf, n); }

error deviceConn::readFull(void* buf, size_t n) {
    auto p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < n) {
        auto r = read(p + got, n - got);
        if (!r.ok()) {
            // An end before the first byte stays a plain EOF, which lets a caller tell a clean
            // close from a cut-off message.
            if (is(r.err, errEOF) && got > 0) return errUnexpectedEOF;
            return r.err;
        }
        got += r.value;
    }
    return {};
}

error readFullString(deviceConn& c, std::string& out, size_t n) {
    // Grows the string in 64 KiB steps, so memory follows the bytes that arrive rather than the
    // length the peer announced.
    constexpr size_t step = 64u << 10;
    out.clear();
    while (out.size() < n) {
        size_t at = out.size();
        size_t k = std::min(step, n - at);
        out.resize(at + k);
        if (error e = c.readFull(out.data() + at, k)) {
            out.resize(at);
            // readFull counts from zero for each step, so an end exactly on a step boundary looks
            // clean to it. With n = 100000 and a stream ending after 65536 bytes, this turns its
            // EOF into an unexpected one.
            return at > 0 && is(e, errEOF) ? errUnexpectedEOF : e;
        }
    }
    return {};
}

void deviceConn::setDeadline(clock::time_point tp) { s_->readDeadline = s_->writeDeadline = tp; }
void deviceConn::setReadDeadline(clock::time_point tp) { s_->readDeadline = tp; }
void deviceConn::setWriteDeadline(clock::time_point tp) { s_->writeDeadline = tp; }

void deviceConn::bindContext(const context& ctx) {
    s_->reg = {};
    s_->ctx = ctx;
    // The registration lives inside the socket state, so a strong pointer in the callback would
    // form a cycle and keep the socket open. The callback shuts down rather than closes, leaving
    // the descriptor number owned until close().
    std::weak_ptr<socketState> weak = s_;
    s_->reg = ctx.onDone([weak] {
        if (auto s = weak.lock()) {
            std::lock_guard l(s->m);
            if (s->fd >= 0) ::shutdown(s->fd, SHUT_RDWR);
        }
    });
}

void deviceConn::close() {
    s_->reg = {};
    s_->close();
}

// Takes ownership of fd, which is closed with the connection.
connPtr connFromFd(int fd) {
    prepareSocket(fd);
    return connPtr(new deviceConn(std::make_shared<socketState>(fd)));
}

namespace {

// One non-blocking connect, bounded by deadline and ctx.
result<int> connectOne(int family, const sockaddr* sa, socklen_t len, clock::time_point deadline,
                       const context& ctx) {
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (fd < 0) return newError(std::string("dial: ") + std::strerror(errno));
    prepareSocket(fd);
    if (::connect(fd, sa, len) == 0) return fd;
    if (errno != EINPROGRESS && errno != EAGAIN) {
        // Saved because close() may overwrite errno.
        int e = errno;
        ::close(fd);
        return newError(std::string("dial: ") + std::strerror(e));
    }
    for (;;) {
        if (auto e = ctx.err()) {
            ::close(fd);
            return e;
        }
        int t = pollTimeout(deadline);
        if (t == 0) {
            ::close(fd);
            return wrap("dial: %w", errTimeout);
        }
        // Short slices so that cancellation is noticed while connecting.
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, t < 0 || t > 100 ? 100 : t);
        if (r < 0 && errno != EINTR) break;
        if (r > 0) break;
    }
    // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) != 0) soerr = errno;
    if (soerr != 0) {
        ::close(fd);
        return newError(std::string("dial: ") + std::strerror(soerr));
    }
    return fd;
}

}  // namespace

result<connPtr> dialAddress(const std::string& addr, clock::duration timeout, const context& ctx) {
    auto deadline = clock::now() + timeout;
    if (auto d = ctx.deadline(); d && *d < deadline) deadline = *d;
    result<int> fd = newError("dial: no address");
    // No colon or a leading slash means a Unix socket path; the rest is host and port.
    if (addr.find(':') == std::string::npos || (!addr.empty() && addr[0] == '/')) {
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        // The path must be shorter than the field, so that the zeroed structure leaves a
        // terminator.
        if (addr.empty() || addr.size() >= sizeof sa.sun_path) return newError("dial: bad socket path");
        std::memcpy(sa.sun_path, addr.data(), addr.size());
        fd = connectOne(AF_UNIX, reinterpret_cast<sockaddr*>(&sa), sizeof sa, deadline, ctx);
    } else {
        // The last colon splits off the port, so "[::1]:8080" gives "[::1]" and "8080", and the
        // brackets are then removed for the resolver.
        auto colon = addr.rfind(':');
        std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* res = nullptr;
        int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
        if (rc != 0) return newError(std::string("dial: ") + gai_strerror(rc));
        for (addrinfo* a = res; a; a = a->ai_next) {
            fd = connectOne(a->ai_family, a->ai_addr, a->ai_addrlen, deadline, ctx);
            // The addresses share one deadline, so after a timeout or cancellation trying the
            // others would be pointless.
            if (fd.ok() || is(fd.err, errTimeout) || ctx.done()) break;
        }
        freeaddrinfo(res);
    }
    if (!fd.ok()) return fd.err;
    auto c = connFromFd(fd.value);
    c->bindContext(ctx);
    return c;
}

}  // namespace velmora
