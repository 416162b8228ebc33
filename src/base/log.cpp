/*
 * Appends timestamped lines to one shared descriptor, which starts as standard error and is
 * swapped by openLogFile; logMu guards both the swap and the writes.
 */
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

namespace velmora {

namespace {
std::mutex logMu;
int logFd = 2;
}  // namespace

bool openLogFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::lock_guard l(logMu);
    // Standard error stays open. A log file opened earlier is closed under the lock, so no logLine
    // call is still writing to it.
    if (logFd != 2) ::close(logFd);
    logFd = fd;
    return true;
}

std::string logTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

void logLine(std::string_view msg) {
    std::string line = logTimestamp();
    line += ' ';
    line += msg;
    if (line.empty() || line.back() != '\n') line += '\n';
    std::lock_guard l(logMu);
    // One write per line keeps lines whole even with other writers appending.
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
        ssize_t n = ::write(logFd, p, left);
        // A failed write drops the rest of the line, with no report to the caller.
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace velmora
