/*
 * File primitives for building archives: writes that go on until all bytes are out, temporary
 * files that take their final name only when complete, a writer thread, and a byte comparison. A
 * tempFile owns its name on disk until publish or replace succeeds, so an early return anywhere
 * removes the unfinished file. With asyncWriter the caller fills one buffer while the thread
 * writes the other; a write error surfaces at a later submit or at drain, so drain has to come
 * last.
 */
#include "library/zip_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fsutil.h"
#include "base/hex.h"
#include "base/paths.h"

namespace velmora {

const error errNameTaken = newError("name taken");

error osError(const std::string& what, const std::string& path, int err) {
    return newError(what + " " + path + ": " + errnoText(err));
}

fdGuard::~fdGuard() {
    if (fd >= 0) ::close(fd);
}

// fd is cleared before closing, so the destructor cannot close the same number again, which may by
// then belong to another file. A second call does nothing and succeeds.
error fdGuard::close(const std::string& path) {
    int f = fd;
    fd = -1;
    if (f >= 0 && ::close(f) != 0) return osError("close", path, errno);
    return {};
}

// write may take fewer bytes than offered; the loop sends the rest and retries after a signal.
error writeFull(int fd, const char* p, size_t n, const std::string& path) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return osError("write", path, errno);
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return {};
}

error writeFullAt(int fd, const char* p, size_t n, uint64_t at, const std::string& path) {
    for (size_t off = 0; off < n;) {
        ssize_t k = ::pwrite(fd, p + off, n - off, static_cast<off_t>(at + off));
        if (k < 0 && errno == EINTR) continue;
        if (k < 0) return osError("write", path, errno);
        off += static_cast<size_t>(k);
    }
    return {};
}

/* ---------- temporary files ---------- */

namespace {

constexpr std::string_view tempPrefix = ".velmora-", tempSuffix = ".part";

// Renames from to to unless to exists: atomically where the system can, else
// with a hard link (both names for a moment, never a replaced file).
error renameNew(const std::string& from, const std::string& to) {
#ifdef __linux__
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    // A taken name is final. Only the errors that mean the flag is unsupported here go on to the
    // hard link.
    if (errno == EEXIST) return errNameTaken;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return osError("rename", from, errno);
#endif
    // link refuses an existing target by itself, so no separate check is needed that another
    // program could slip past.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return {};
    }
    if (errno == EEXIST) return errNameTaken;
    return osError("link", from, errno);
}

}  // namespace

result<tempFile> tempFile::create(const std::string& dir, mode_t mode) {
    // A random name created exclusively: the mode passes through the umask as
    // for any file the user's programs make.
    for (int attempt = 0;; attempt++) {
        std::string p = joinPath(dir, std::string(tempPrefix) + randomHex(8) + std::string(tempSuffix));
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd < 0) {
            // A name in use is retried with a new one, up to 11 tries in all; any other error ends
            // at once.
            if (errno == EEXIST && attempt < 10) continue;
            return osError("create", p, errno);
        }
        // The path is handed over only after the open succeeded, so a failed try never unlinks a
        // file that someone else made.
        tempFile t;
        t.fd_.fd = fd;
        t.path_ = p;
        return t;
    }
}

// Removes the file held so far, then empties the source; otherwise the source's destructor would
// unlink the file just taken over.
tempFile& tempFile::operator=(tempFile&& o) noexcept {
    if (this != &o) {
        if (!path_.empty()) ::unlink(path_.c_str());
        if (fd_.fd >= 0) ::close(fd_.fd);
        fd_.fd = o.fd_.fd;
        path_ = std::move(o.path_);
        o.fd_.fd = -1;
        o.path_.clear();
    }
    return *this;
}

tempFile::~tempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());  // only the name this file made
}

// Closes first, so an error reported only at close keeps the file from getting its final name. On
// failure path_ stays set and the destructor removes the temporary.
error tempFile::publish(const std::string& target) {
    if (error e = close()) return e;
    if (error e = renameNew(path_, target)) return e;
    path_.clear();
    return {};
}

// Like publish, but an existing target is replaced in one step by rename.
error tempFile::replace(const std::string& target) {
    if (error e = close()) return e;
    if (::rename(path_.c_str(), target.c_str()) != 0) return osError("rename", target, errno);
    path_.clear();
    return {};
}

// Both prefix and suffix are required, so the CRC record, which shares the prefix, is not taken
// for a leftover.
bool isStaleTemporary(const std::string& name) {
    if (name.starts_with(tempPrefix) && name.ends_with(tempSuffix)) return true;
    return endsWithFold(name, ".ipa.part") || endsWithFold(name, ".zip.part");
}

// Goes by names alone and cannot tell an abandoned file from one still being written, so no write
// may be under way in dir. Links and folders are left, and only files really removed are counted.
int removeUnfinishedWrites(const std::string& dir, bool ownOnly) {
    int n = 0;
    for (auto& name : sortedFolderNames(dir)) {
        bool own = name.starts_with(tempPrefix) && name.ends_with(tempSuffix);
        if (ownOnly ? !own : !isStaleTemporary(name)) continue;
        std::string p = joinPath(dir, name);
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(p.c_str()) == 0) n++;
    }
    return n;
}

/* ---------- writing on a thread of its own ---------- */

asyncWriter::asyncWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)), thread_([this] { loop(); }) {}

// A block already submitted is still written before the thread ends, so the descriptor must stay
// open until then. Its error can no longer be reported.
asyncWriter::~asyncWriter() {
    {
        std::lock_guard l(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

// Waits for the previous block, then hands over the first n bytes of the current buffer. The error
// returned is that of an earlier block; after one, nothing more is accepted.
error asyncWriter::submit(size_t n, uint64_t at) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !pending_; });
    if (err_ || n == 0) return err_;
    job_ = {bufs_[cur_].data(), n, at};
    pending_ = true;
    // The caller fills the other buffer next, while the thread reads this one.
    cur_ ^= 1;
    l.unlock();
    cv_.notify_all();
    return {};
}

error asyncWriter::drain() {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !pending_; });
    return err_;
}

void asyncWriter::loop() {
    std::unique_lock l(mu_);
    for (;;) {
        cv_.wait(l, [&] { return pending_ || quit_; });
        // A pending block is taken even when quitting; woken without one, the thread was told to
        // quit.
        if (!pending_) return;
        work w = job_;
        // Unlocked for the slow write. pending_ stays true meanwhile, which keeps submit from
        // replacing the job.
        l.unlock();
        error e = writeFullAt(fd_, w.p, w.n, w.at, path_);
        l.lock();
        if (e && !err_) err_ = e;
        pending_ = false;
        cv_.notify_all();
    }
}

/* ---------- comparing files ---------- */

// Whether two files hold the same bytes.
result<bool> sameContent(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    if (::stat(a.c_str(), &sa) != 0) return osError("stat", a, errno);
    if (::stat(b.c_str(), &sb) != 0) return osError("stat", b, errno);
    // Different sizes or anything but regular files count as different, not as an error.
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
    fdGuard fa{::open(a.c_str(), O_RDONLY | O_CLOEXEC)}, fb{::open(b.c_str(), O_RDONLY | O_CLOEXEC)};
    if (fa.fd < 0) return osError("open", a, errno);
    if (fb.fd < 0) return osError("open", b, errno);
    std::vector<char> ba(copyChunk), bb(copyChunk);
    for (;;) {
        ssize_t na = ::read(fa.fd, ba.data(), ba.size());
        if (na < 0) {
            if (errno == EINTR) continue;
            return osError("read", a, errno);
        }
        size_t got = 0;
        // The second file may return less per read, so its block is filled to the same length
        // before comparing.
        while (got < static_cast<size_t>(na)) {
            ssize_t nb = ::read(fb.fd, bb.data() + got, static_cast<size_t>(na) - got);
            if (nb < 0) {
                if (errno == EINTR) continue;
                return osError("read", b, errno);
            }
            if (nb == 0) return false;
            got += static_cast<size_t>(nb);
        }
        if (std::memcmp(ba.data(), bb.data(), got) != 0) return false;
        // The first file has ended; the second must end here too, in case it grew after the stat.
        if (na == 0) {
            char c;
            ssize_t nb = ::read(fb.fd, &c, 1);
            return nb == 0;
        }
    }
}

}  // namespace velmora
