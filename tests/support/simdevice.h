#pragma once
// Runs the simulated iPhone (tests/fixtures/simdevice) for one test: a usbmuxd
// socket with one phone behind it. While it runs, USBMUXD_SOCKET_ADDRESS points
// at it, so the code under test finds it like the real daemon.
#include "base/json.h"

#include <string>
#include <vector>

#include "support/env.h"
#include "support/scratch.h"

namespace velmora::testing {

class simDevice {
public:
    struct options {
        std::string certs = "modern";                 // or "old": RSA 1024, SHA-1, TLS 1.0 allowed
        velmora::json config = velmora::json::object();  // initial configuration (see the fixture's README)
    };
    simDevice() : simDevice(options{}) {}
    explicit simDevice(options o);  // throws std::runtime_error when it does not become ready
    ~simDevice();
    simDevice(const simDevice&) = delete;
    simDevice& operator=(const simDevice&) = delete;

    const std::string& socketPath() const { return socket_; }
    const std::string& stateDir() const { return stateDir_; }
    std::string afcRoot() const { return (dir_ / "afc").string(); }

    // Applies a configuration patch (top-level keys replace whole values) before returning.
    void set(const velmora::json& patch);
    // Events of the simulator's log, optionally only of one kind and what.
    std::vector<velmora::json> events(const std::string& kind = "", const std::string& what = "") const;
    // The pairing material the simulator hands out (PEM files of its state folder).
    std::string stateFile(const std::string& name) const;

    // Ends the simulator (closing its stdin) and waits for it. Called by the destructor.
    void stop();

private:
    std::string readLine(int timeoutMs);
    scratchDir dir_;
    std::string socket_, stateDir_;
    int pid_ = -1, in_ = -1, out_ = -1;
    std::string pending_;
    std::unique_ptr<envVar> env_;
};

}  // namespace velmora::testing
