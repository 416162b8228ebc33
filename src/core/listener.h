#pragma once
// The page's socket server bound to 127.0.0.1: libmicrohttpd reads and frames
// requests, our limits decide how long a connection may take, and a pool of
// workers runs the router.
#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/router.h"

namespace velmora {

// What one connection may cost. A connection sending its request line and
// headers holds a socket and a small reading thread, never a worker; only
// complete requests reach the workers. Past the connection limit the oldest
// connection still sending its headers is dropped, so new requests (the
// page's) always get in.
struct serverLimits {
    size_t headerBytes = 64 << 10;                       // request line and headers together
    std::chrono::milliseconds headerTime{10'000};        // from accepting to the end of the headers
    std::chrono::milliseconds requestTime{30'000};       // headers and body together (routes may extend)
    std::chrono::milliseconds writeGap{60'000};          // longest wait for the client to take reply bytes
    size_t connections = 512;                            // open at once, waiting or being served
    size_t workers = 64;                                 // requests served at once
};

class webServer {
public:
    webServer(app& a, const router& r, serverLimits limits = {});
    ~webServer();
    // Binds host:port (port 0 picks one); returns the bound port or an error.
    // Connection attempts wait in the listen queue until start.
    result<int> listen(const std::string& host, int port);
    // Serves on background threads.
    void start();
    // Stops accepting and waits up to `grace` for requests in progress.
    void shutdown(std::chrono::milliseconds grace);

private:
    struct impl;
    std::unique_ptr<impl> p_;
};

}  // namespace velmora
