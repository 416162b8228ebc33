#pragma once
// A device connection: a stream socket, plain or wrapped in TLS, whose reads and
// writes are bounded by per-direction deadlines and end when a bound context ends.
// Used for the usbmuxd link, lockdown, and every service tunnel (file service,
// installation service), including long streaming uploads.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace velmora {

extern const error errTimeout;        // "i/o timeout": a read or write deadline passed
extern const error errEOF;            // "EOF": the peer ended the stream
extern const error errUnexpectedEOF;  // "unexpected EOF": the stream ended inside a message

// Device I/O time-out for each write, each read and each TLS handshake.
inline constexpr std::chrono::seconds deviceIOTimeout{30};

struct socketState;

class deviceConn {
public:
    virtual ~deviceConn();
    deviceConn(const deviceConn&) = delete;
    deviceConn& operator=(const deviceConn&) = delete;

    // At least one byte, at most n. The end of the stream is errEOF.
    virtual result<size_t> read(void* buf, size_t n);
    // All n bytes.
    virtual error write(const void* buf, size_t n);
    // Exactly n bytes: errEOF when nothing came, errUnexpectedEOF when part did.
    error readFull(void* buf, size_t n);
    error write(const std::string& s) { return write(s.data(), s.size()); }

    // Deadlines are absolute; clock::time_point{} clears one. A passed deadline
    // fails the operation with errTimeout (wrapped in "read: "/"write: ").
    void setDeadline(clock::time_point tp);
    void setReadDeadline(clock::time_point tp);
    void setWriteDeadline(clock::time_point tp);
    void clearDeadlines() { setDeadline(clock::time_point{}); }

    // From now on, when ctx ends the socket is shut down, so a blocked read or
    // write wakes at once and fails with ctx.err(). Replaces an earlier binding.
    void bindContext(const context& ctx);

    // Releases the socket. Safe to call more than once.
    virtual void close();
    bool isTLS() const { return tls_; }

protected:
    explicit deviceConn(std::shared_ptr<socketState> s, bool tls = false) : s_(std::move(s)), tls_(tls) {}
    std::shared_ptr<socketState> s_;
    bool tls_;

    friend std::unique_ptr<deviceConn> connFromFd(int fd);
    friend struct connAccess;
};

using connPtr = std::unique_ptr<deviceConn>;

// Exactly n bytes into out (replacing its contents), like readFull. The buffer
// grows as the bytes arrive, so a peer that announces a large message and
// sends little costs no more memory than it sent.
error readFullString(deviceConn& c, std::string& out, size_t n);

// Takes ownership of a connected stream socket (made non-blocking here).
connPtr connFromFd(int fd);

// Dials a Unix socket path, or host:port over TCP, within the time-out.
// An address without a colon, or starting with "/", is a path.
result<connPtr> dialAddress(const std::string& addr, clock::duration timeout,
                            const context& ctx = context::background());

}  // namespace velmora
