#pragma once
// Every command line of a process's children, read from /proc while they run.
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace velmora::testing {

class commandLineWatch {
public:
    explicit commandLineWatch(pid_t parent);
    ~commandLineWatch();
    commandLineWatch(const commandLineWatch&) = delete;
    commandLineWatch& operator=(const commandLineWatch&) = delete;

    // The command lines seen so far (arguments joined by spaces).
    std::set<std::string> lines();

private:
    void loop();
    pid_t parent_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::set<std::string> seen_;
    std::thread t_;
};

}  // namespace velmora::testing
