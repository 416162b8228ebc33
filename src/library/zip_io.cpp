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

error fdGuard::close(const std::string& path) {
    int f = fd;
    fd = -1;
    if (f >= 0 && ::close(f) != 0) return osError("close", path, errno);
    return {};
}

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

/* ---------- temporary files ---------- */

namespace {

constexpr std::string_view tempPrefix = ".velmora-", tempSuffix = ".part";

// Renames from to to unless to exists: atomically where the system can, else
// with a hard link (both names for a moment, never a replaced file).
error renameNew(const std::string& from, const std::string& to) {
#ifdef __linux__
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno == EEXIST) return errNameTaken;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return osError("rename", from, errno);
#endif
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
            if (errno == EEXIST && attempt < 10) continue;
            return osError("create", p, errno);
        }
        tempFile t;
        t.fd_.fd = fd;
        t.path_ = p;
        return t;
    }
}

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

error tempFile::publish(const std::string& target) {
    if (error e = close()) return e;
    if (error e = renameNew(path_, target)) return e;
    path_.clear();
    return {};
}

bool isStaleTemporary(const std::string& name) {
    if (name.starts_with(tempPrefix) && name.ends_with(tempSuffix)) return true;
    return endsWithFold(name, ".ipa.part") || endsWithFold(name, ".zip.part");
}

int removeUnfinishedWrites(const std::string& dir) {
    int n = 0;
    for (auto& name : sortedFolderNames(dir)) {
        if (!isStaleTemporary(name)) continue;
        std::string p = joinPath(dir, name);
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(p.c_str()) == 0) n++;
    }
    return n;
}

/* ---------- writing on a thread of its own ---------- */

asyncWriter::asyncWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)), thread_([this] { loop(); }) {}

asyncWriter::~asyncWriter() {
    {
        std::lock_guard l(mu_);
        quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

error asyncWriter::submit(size_t n, uint64_t at) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return !pending_; });
    if (err_ || n == 0) return err_;
    job_ = {bufs_[cur_].data(), n, at};
    pending_ = true;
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
        if (!pending_) return;
        work w = job_;
        l.unlock();
        error e;
        for (size_t off = 0; off < w.n && !e;) {
            ssize_t n = ::pwrite(fd_, w.p + off, w.n - off, static_cast<off_t>(w.at + off));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) e = osError("write", path_, errno);
            else off += static_cast<size_t>(n);
        }
        l.lock();
        if (e && !err_) err_ = e;
        pending_ = false;
        cv_.notify_all();
    }
}

namespace {

/* ---------- the archive file: a libzip write source with its own buffer ---------- */

struct zipOut {
    std::string path;
    asyncWriter w;
    size_t used = 0;
    uint64_t bufAt = 0;  // file offset of the buffer's first byte
    uint64_t end = 0;    // bytes in the file so far
    zip_error_t err;
    error* failure;  // where the first failure is told in full

    zipOut(int f, std::string p, error* fail) : path(p), w(f, p), failure(fail) { zip_error_init(&err); }
    ~zipOut() { zip_error_fini(&err); }

    bool check(error e) {
        if (!e) return true;
        if (failure && !*failure) *failure = e;
        zip_error_set(&err, ZIP_ER_WRITE, EIO);
        return false;
    }
    bool flush() {
        error e = w.submit(used, bufAt);
        bufAt += used;
        end = std::max(end, bufAt);
        used = 0;
        return check(e);
    }

    static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* o = static_cast<zipOut*>(ud);
        switch (cmd) {
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                    ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_BEGIN_WRITE,
                    ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                    ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
            case ZIP_SOURCE_STAT:
                // A new archive: nothing to read from it.
                zip_error_set(&o->err, ZIP_ER_READ, ENOENT);
                return -1;
            case ZIP_SOURCE_OPEN:
            case ZIP_SOURCE_CLOSE:
            case ZIP_SOURCE_REMOVE:
                return 0;
            case ZIP_SOURCE_READ:
            case ZIP_SOURCE_SEEK:
            case ZIP_SOURCE_TELL:
                zip_error_set(&o->err, ZIP_ER_OPNOTSUPP, 0);
                return -1;
            case ZIP_SOURCE_BEGIN_WRITE:
                o->used = 0;
                o->bufAt = 0;
                return 0;
            case ZIP_SOURCE_WRITE: {
                const char* p = static_cast<const char*>(data);
                zip_uint64_t left = len;
                while (left > 0) {
                    size_t n = static_cast<size_t>(std::min<zip_uint64_t>(left, asyncWriter::capacity - o->used));
                    std::memcpy(o->w.buffer() + o->used, p, n);
                    o->used += n;
                    p += n;
                    left -= n;
                    if (o->used == asyncWriter::capacity && !o->flush()) return -1;
                }
                return static_cast<zip_int64_t>(len);
            }
            case ZIP_SOURCE_TELL_WRITE:
                return static_cast<zip_int64_t>(o->bufAt + o->used);
            case ZIP_SOURCE_SEEK_WRITE: {
                auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &o->err);
                if (!args) return -1;
                uint64_t here = o->bufAt + o->used;
                if (!o->flush() || !o->check(o->w.drain())) return -1;
                int64_t base = args->whence == SEEK_SET ? 0
                               : args->whence == SEEK_CUR ? static_cast<int64_t>(here)
                                                          : static_cast<int64_t>(o->end);
                int64_t to = base + args->offset;
                if (to < 0) {
                    zip_error_set(&o->err, ZIP_ER_INVAL, 0);
                    return -1;
                }
                o->bufAt = static_cast<uint64_t>(to);
                return 0;
            }
            case ZIP_SOURCE_COMMIT_WRITE:
                return o->flush() && o->check(o->w.drain()) ? 0 : -1;
            case ZIP_SOURCE_ROLLBACK_WRITE:
                o->used = 0;
                return 0;
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&o->err, data, len);
            case ZIP_SOURCE_FREE:
                delete o;
                return 0;
            default:
                zip_error_set(&o->err, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

/* ---------- one package as an archive entry, opened only while it is copied ---------- */

struct packageIn {
    std::string path;
    uint64_t size;
    time_t mtime;
    const context* ctx;
    int fd = -1;
    uint64_t done = 0;
    std::vector<char> buf;
    std::function<void(uint64_t)> onBytes;
    size_t at = 0, have = 0;
    zip_error_t err;
    error* failure;  // where the first failure of the copy is told in full

    packageIn(std::string p, uint64_t s, time_t m, const context* c, error* f, std::function<void(uint64_t)> b)
        : path(std::move(p)), size(s), mtime(m), ctx(c), onBytes(std::move(b)), failure(f) {
        zip_error_init(&err);
    }
    ~packageIn() {
        if (fd >= 0) ::close(fd);
        zip_error_fini(&err);
    }

    zip_int64_t fail(int zipCode, int sys, error e) {
        zip_error_set(&err, zipCode, sys);
        if (failure && !*failure) *failure = std::move(e);
        return -1;
    }

    static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* s = static_cast<packageIn*>(ud);
        switch (cmd) {
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                      ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                      ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
            case ZIP_SOURCE_OPEN: {
                s->fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
                if (s->fd < 0) return s->fail(ZIP_ER_OPEN, errno, osError("open", s->path, errno));
                struct stat st{};
                if (::fstat(s->fd, &st) != 0) return s->fail(ZIP_ER_READ, errno, osError("stat", s->path, errno));
                if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != s->size)
                    return s->fail(ZIP_ER_CHANGED, 0, newError("файл изменился во время упаковки: " + s->path));
                s->buf.assign(copyChunk, 0);
                s->at = s->have = 0;
                s->done = 0;
                return 0;
            }
            case ZIP_SOURCE_READ: {
                if (s->ctx->done()) return s->fail(ZIP_ER_CANCELLED, 0, s->ctx->err());
                char* out = static_cast<char*>(data);
                zip_uint64_t given = 0;
                while (given < len) {
                    if (s->at == s->have) {
                        if (s->done == s->size) break;
                        size_t want = static_cast<size_t>(std::min<uint64_t>(s->buf.size(), s->size - s->done));
                        ssize_t n = ::read(s->fd, s->buf.data(), want);
                        if (n < 0) {
                            if (errno == EINTR) continue;
                            return s->fail(ZIP_ER_READ, errno, osError("read", s->path, errno));
                        }
                        if (n == 0)
                            return s->fail(ZIP_ER_CHANGED, 0,
                                           newError("файл изменился во время упаковки: " + s->path));
                        s->at = 0;
                        s->have = static_cast<size_t>(n);
                        s->done += static_cast<uint64_t>(n);
                        if (s->onBytes) s->onBytes(static_cast<uint64_t>(n));
                    }
                    size_t n = static_cast<size_t>(std::min<zip_uint64_t>(len - given, s->have - s->at));
                    std::memcpy(out + given, s->buf.data() + s->at, n);
                    s->at += n;
                    given += n;
                }
                return static_cast<zip_int64_t>(given);
            }
            case ZIP_SOURCE_CLOSE:
                if (s->fd >= 0) ::close(s->fd);
                s->fd = -1;
                std::vector<char>().swap(s->buf);
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &s->err);
                if (!st) return -1;
                zip_stat_init(st);
                st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
                st->size = s->size;
                st->mtime = s->mtime;
                return sizeof(*st);
            }
            case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
                auto* at = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data, len, &s->err);
                if (!at) return -1;
                at->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM | ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
                at->host_system = ZIP_OPSYS_UNIX;
                at->external_file_attributes = static_cast<zip_uint32_t>(S_IFREG | 0644) << 16;
                return sizeof(*at);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&s->err, data, len);
            case ZIP_SOURCE_FREE:
                delete s;
                return 0;
            default:
                zip_error_set(&s->err, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }
};

}  // namespace

zip_t* newArchive(int fd, const std::string& path, error* failure, error& err) {
    zip_error_t ze;
    zip_error_init(&ze);
    auto* out = new zipOut(fd, path, failure);
    zip_source_t* src = zip_source_function_create(zipOut::callback, out, &ze);
    if (!src) {
        delete out;
        err = newError(zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return nullptr;
    }
    zip_t* za = zip_open_from_source(src, ZIP_CREATE, &ze);
    if (!za) {
        zip_source_free(src);  // frees out
        err = newError(zip_error_strerror(&ze));
    }
    zip_error_fini(&ze);
    return za;
}

error addPackage(zip_t* za, const std::string& path, const std::string& name, uint64_t size, time_t mtime,
                 const context& ctx, error* failure, std::function<void(uint64_t)> onBytes) {
    auto* in = new packageIn(path, size, mtime, &ctx, failure, std::move(onBytes));
    zip_source_t* s = zip_source_function(za, packageIn::callback, in);
    if (!s) {
        delete in;
        return newError(zip_strerror(za));
    }
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
        zip_source_free(s);
        return newError(name + ": " + zip_strerror(za));
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, i, ZIP_CM_STORE, 0) != 0 || zip_file_set_mtime(za, i, mtime, 0) != 0)
        return newError(zip_strerror(za));
    return {};
}

/* ---------- comparing files ---------- */

// Whether two files hold the same bytes.
result<bool> sameContent(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    if (::stat(a.c_str(), &sa) != 0) return osError("stat", a, errno);
    if (::stat(b.c_str(), &sb) != 0) return osError("stat", b, errno);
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
        if (na == 0) {
            char c;
            ssize_t nb = ::read(fb.fd, &c, 1);
            return nb == 0;
        }
    }
}

}  // namespace velmora
