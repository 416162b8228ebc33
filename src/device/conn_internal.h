#pragma once
// The socket under a deviceConn, shared between a plain connection and the TLS
// layer built on it. Only the owning thread does I/O; the context callback may
// shut the socket down from another thread, so the descriptor is guarded.
#include <mutex>

#include "device/conn.h"

namespace velmora {

struct socketState {
    explicit socketState(int f) : fd(f) {}
    ~socketState();

    std::mutex m;  // guards fd against the cancel callback
    int fd = -1;
    clock::time_point readDeadline{};
    clock::time_point writeDeadline{};
    context ctx = context::background();
    context::registration reg;
    error bioErr;      // the I/O error behind a failed TLS call
    bool eof = false;  // the TLS layer saw the end of the stream

    result<size_t> recvSome(void* buf, size_t n);
    error sendAll(const void* buf, size_t n);
    void close();

private:
    error waitFor(short events, clock::time_point deadline, const char* op);
    error ioError(const char* op, int errnum);
};

struct connAccess {
    static const std::shared_ptr<socketState>& state(const deviceConn& c) { return c.s_; }
};

}  // namespace velmora
