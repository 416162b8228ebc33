#pragma once
// A scripted stand-in for usbmuxd in the test process, for cases the device
// simulator cannot produce (malformed headers, exact request counts). Each
// accepted connection is served on its own thread by the test's handler.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plist/plist.h"
#include "support/env.h"
#include "support/scratch.h"

namespace velmora::testing {

class fakeMux {
public:
    struct request {
        uint32_t version = 0, type = 0, tag = 0;
        plist::dict msg;
    };
    // Serves one connection: the first request is already read. fd stays open
    // until the handler returns.
    using handler = std::function<void(int fd, const request& req)>;

    // Listens on a Unix socket in a scratch folder, or on 127.0.0.1 when tcp.
    explicit fakeMux(handler h, bool tcp = false, const std::string& socketName = "mux");
    ~fakeMux();

    // The address to put into USBMUXD_SOCKET_ADDRESS.
    const std::string& address() const { return address_; }
    std::vector<request> requests();

    // Helpers for handlers.
    static std::string reply(const plist::dict& msg, uint32_t tag = 1);  // header + XML body
    static void send(int fd, const std::string& bytes);
    static bool readRequest(int fd, request& out);
    // One framed property list (4-byte big-endian length); false at EOF.
    static bool readFrame(int fd, plist::dict& out);
    static void sendFrame(int fd, const plist::dict& msg);
    // Blocks until the client closes its side.
    static void waitClosed(int fd);

private:
    void acceptLoop();
    handler h_;
    scratchDir dir_;
    std::string address_;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex m_;
    std::vector<request> requests_;
    std::vector<std::thread> workers_;
};

}  // namespace velmora::testing
