#include "support/child_watch.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velmora::testing {

namespace fs = std::filesystem;

commandLineWatch::commandLineWatch(pid_t parent) : parent_(parent), t_([this] { loop(); }) {}

commandLineWatch::~commandLineWatch() {
    stop_ = true;
    t_.join();
}

void commandLineWatch::loop() {
    while (!stop_) {
        std::error_code ec;
        for (auto& e : fs::directory_iterator("/proc", ec)) {
            std::string pid = e.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream st(e.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(st)), {});
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            std::string state;
            long ppid = 0;
            rest >> state >> ppid;
            if (ppid != parent_) continue;
            std::ifstream cl(e.path() / "cmdline");
            std::string cmdline((std::istreambuf_iterator<char>(cl)), {});
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            std::lock_guard l(mu_);
            seen_.insert(cmdline);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::set<std::string> commandLineWatch::lines() {
    std::lock_guard l(mu_);
    return seen_;
}

}  // namespace velmora::testing
