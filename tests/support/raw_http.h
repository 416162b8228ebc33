#pragma once
// Plain sockets for server abuse tests and the server benchmark: connections
// that send exactly the bytes given, one request per connection, and the
// memory figures of a process.
#include <sys/types.h>

#include <chrono>
#include <string>

namespace velmora::testing {

// A blocking loopback TCP connection to port; -1 when it fails.
int dialLoopback(int port);

// Sends all of data within the time limit; false when the peer stopped
// taking bytes (closed, reset, or not reading) before it was all sent.
bool sendAll(int fd, const std::string& data, std::chrono::milliseconds limit);

// Reads until the peer closes or the time limit; returns what came.
std::string readToEnd(int fd, std::chrono::milliseconds limit);

struct rawReply {
    int status = 0;  // 0: no complete status line before the time limit
    std::string text;
    double seconds = 0;  // from connecting to the end of the reply
};

// One "GET target" with Host 127.0.0.1:port, the token header when given, and
// Connection: close; the reply is read to its end.
rawReply rawGet(int port, const std::string& target, const std::string& token,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

// "VmRSS" or "VmHWM" of a process in KiB (pid 0: this process); -1 when unknown.
long procStatusKiB(pid_t pid, const char* field);

// Sanitizers add shadow memory and keep freed blocks in quarantine, so bounds on
// resident size hold only in the plain build; sanitized runs still print the figures.
#ifdef VELMORA_SANITIZED
inline constexpr bool residentBoundsApply = false;
#else
inline constexpr bool residentBoundsApply = true;
#endif

}  // namespace velmora::testing
