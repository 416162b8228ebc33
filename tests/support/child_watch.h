#pragma once
// Every command line and environment of a process's descendants (children,
// their children, …), read from /proc while they run.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace velmora::testing {

class commandLineWatch {
public:
    // pause: between two scans of /proc. Each scan reads every process's stat,
    // which costs a busy CPU; a longer pause leaves it to a window that must
    // load in time, at the risk of missing a process that lives shorter.
    explicit commandLineWatch(pid_t parent, std::chrono::milliseconds pause = std::chrono::milliseconds(2));
    ~commandLineWatch();
    commandLineWatch(const commandLineWatch&) = delete;
    commandLineWatch& operator=(const commandLineWatch&) = delete;

    // The command lines seen so far (arguments joined by spaces).
    std::set<std::string> lines();
    // The environments seen so far ("KEY=value" entries joined by spaces).
    std::set<std::string> environments();

private:
    void loop();
    pid_t parent_;
    std::chrono::milliseconds pause_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::set<std::string> seen_, envs_;
    std::thread t_;
};

}  // namespace velmora::testing
