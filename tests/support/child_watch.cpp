#include "support/child_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>

namespace velmora::testing {

namespace fs = std::filesystem;

namespace {

// A /proc file of a process that may end while it is read: a read error (ESRCH)
// ends the text instead of throwing, as libstdc++'s file streams do.
std::string readProcFile(const fs::path& p) {
    std::string out;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace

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
            std::string stat = readProcFile(e.path() / "stat");
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            std::string state;
            long ppid = 0;
            rest >> state >> ppid;
            if (ppid != parent_) continue;
            std::string cmdline = readProcFile(e.path() / "cmdline");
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
