#pragma once
// A tiny HTTP forward proxy on 127.0.0.1 for the proxy rules: it takes
// absolute-form requests ("GET http://host:port/path") for any host name and
// forwards them to 127.0.0.1 on that port, so tests can reach a local server
// under a name that only the proxy "resolves". "CONNECT host:port" opens a
// tunnel to 127.0.0.1 on that port.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class testProxy {
public:
    testProxy();
    ~testProxy();
    int port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Request lines seen so far ("GET http://x:1/p HTTP/1.1").
    std::vector<std::string> requests();

private:
    void serveOne(int fd);
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
int deadPort();

}  // namespace velmora::testing
