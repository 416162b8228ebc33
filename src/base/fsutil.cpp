/*
 * Wraps POSIX file calls so that failures come back as error values naming the step that failed.
 * publishFile is the core of the atomic writes: it fills a temporary file beside the target and
 * renames it into place, and writeFileAtomic feeds it through writeAll.
 */
#include "base/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora {

std::string errnoText(int err) { return std::strerror(err); }

bool isFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

error writeAll(int fd, std::string_view data) {
    // write may take less than asked, so the loop drops what was written and goes on with the
    // rest.
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return newError("write: " + errnoText(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

error publishFile(const std::string& path, mode_t mode, const std::function<error(int fd)>& fill,
                  std::string_view suffix) {
    // The suffix keeps the temporary file in the target's folder, since rename cannot cross file
    // systems. Writers working on one path at the same time need different suffixes, as they would
    // share this name.
    std::string tmp = path + std::string(suffix);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return newError("open " + tmp + ": " + errnoText(errno));
    error err = fill(fd);
    // The umask narrows the mode given to open, and a file left from before keeps its old one, so
    // the mode is set explicitly.
    if (!err && ::fchmod(fd, mode) != 0) err = newError("chmod " + tmp + ": " + errnoText(errno));
    // Synced before the rename, so that after a crash the final name does not point to data that
    // never reached the disk.
    if (!err && ::fsync(fd) != 0) err = newError("sync " + tmp + ": " + errnoText(errno));
    if (::close(fd) != 0 && !err) err = newError("close " + tmp + ": " + errnoText(errno));
    if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = newError("rename " + tmp + ": " + errnoText(errno));
    if (err) ::unlink(tmp.c_str());
    return err;
}

error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode, std::string_view suffix) {
    return publishFile(path, mode, [&](int fd) { return writeAll(fd, data); }, suffix);
}

result<std::string> readFile(const std::string& path, size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return newError("open " + path + ": " + errnoText(errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved because close may change errno.
            int e = errno;
            ::close(fd);
            return newError("read " + path + ": " + errnoText(e));
        }
        if (n == 0) break;
        // A file of exactly limit bytes still passes.
        if (out.size() + static_cast<size_t>(n) > limit) {
            ::close(fd);
            return newError("read " + path + ": file too large");
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

error makeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) return newError("mkdir: empty path");
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t next = path.find('/', i);
        if (next == std::string::npos) next = path.size();
        cur = path.substr(0, next);
        i = next + 1;
        if (cur.empty()) continue;
        // An existing name is accepted here even when it is a file; the stat below decides for the
        // full path.
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST)
            return newError("mkdir " + cur + ": " + errnoText(errno));
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return newError("mkdir " + path + ": not a folder");
    return {};
}

}  // namespace velmora
