/*
 * Reads a regular file at given offsets through pread, which moves no shared file position, so
 * concurrent reads on one object do not disturb each other. An object exists only once its
 * descriptor has been checked, and it then owns that descriptor.
 */
#include "base/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fsutil.h"

namespace velmora {

result<std::unique_ptr<fileReaderAt>> fileReaderAt::open(const std::string& path) {
    // Non-blocking, so that a named pipe or a device never holds the caller in
    // open(); a symbolic link is refused, so is anything but a regular file.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return newError("open " + path + ": " + errnoText(errno));
    struct stat st{};
    // The type is checked on the open descriptor, not the path, so the file checked is the file
    // read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int e = errno;
        ::close(fd);
        return newError("open " + path + ": " + (S_ISREG(st.st_mode) ? errnoText(e) : "not a regular file"));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return std::unique_ptr<fileReaderAt>(new fileReaderAt(fd));
}

fileReaderAt::~fileReaderAt() { ::close(fd_); }

result<size_t> fileReaderAt::readAt(void* buf, size_t n, uint64_t off) const {
    size_t got = 0;
    auto* p = static_cast<char*>(buf);
    while (got < n) {
        // pread may return less than asked: if 60 of 100 bytes arrive, the next call asks for 40
        // at off + 60.
        ssize_t r = ::pread(fd_, p + got, n - got, static_cast<off_t>(off + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return newError("read: " + errnoText(errno));
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

result<uint64_t> fileReaderAt::size() const {
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return newError("stat: " + errnoText(errno));
    return static_cast<uint64_t>(st.st_size);
}

}  // namespace velmora
