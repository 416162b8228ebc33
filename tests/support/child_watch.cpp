/*
 * Scans /proc on a background thread and collects the command lines and environments of the
 * processes below a given parent. Each round maps pids to their parents, grows the set of
 * descendants from that map and adds the texts it reads to two sets guarded by mu_. The accessors
 * return copies, so a caller can go through them while the scan continues.
 */
#include "support/child_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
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

// The thread starts in the initializer list; t_ is declared last in the class, so the flag, the
// mutex and the sets exist before loop() uses them.
commandLineWatch::commandLineWatch(pid_t parent, std::chrono::milliseconds pause)
    : parent_(parent), pause_(pause), t_([this] { loop(); }) {}

commandLineWatch::~commandLineWatch() {
    stop_ = true;
    t_.join();
}

void commandLineWatch::loop() {
    while (!stop_) {
        // Parent of every process, then the descendants of parent_ by growing the set.
        std::map<long, long> parentOf;
        std::error_code ec;
        for (auto& e : fs::directory_iterator("/proc", ec)) {
            std::string pid = e.path().filename();
            if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string stat = readProcFile(e.path() / "stat");
            // The program name stands in parentheses and may itself contain spaces or ")", so
            // parsing starts after the last one: "12 (a) b) S 7" gives state S and parent 7.
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(stat.substr(close + 2));
            std::string state;
            long ppid = 0;
            rest >> state >> ppid;
            parentOf[std::stol(pid)] = ppid;
        }
        std::set<long> family{parent_};
        // The map runs in pid order, and a child may have a lower pid than its parent, so passes
        // repeat until one adds nothing. With parent 3, 9 under 3 and 5 under 9, the first pass
        // adds 9 and the second adds 5.
        for (bool grew = true; grew;) {
            grew = false;
            for (auto [pid, ppid] : parentOf)
                if (family.count(ppid) && family.insert(pid).second) grew = true;
        }
        family.erase(parent_);
        for (long pid : family) {
            fs::path dir = fs::path("/proc") / std::to_string(pid);
            std::string cmdline = readProcFile(dir / "cmdline");
            std::string env = readProcFile(dir / "environ");
            // /proc separates the entries with NUL bytes. A process that has ended by now reads as
            // empty text, which is stored too, so the sets may contain "".
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            std::replace(env.begin(), env.end(), '\0', ' ');
            std::lock_guard l(mu_);
            seen_.insert(std::move(cmdline));
            envs_.insert(std::move(env));
        }
        std::this_thread::sleep_for(pause_);
    }
}

std::set<std::string> commandLineWatch::lines() {
    std::lock_guard l(mu_);
    return seen_;
}

std::set<std::string> commandLineWatch::environments() {
    std::lock_guard l(mu_);
    return envs_;
}

}  // namespace velmora::testing
