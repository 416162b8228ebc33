/*
 * Packs downloaded packages into one zip archive, and takes packages back from such archives or
 * from files dropped on the window. On export each package is read by a packageIn source while
 * libzip writes through zipOut, whose full buffers go to the asyncWriter thread. On import
 * importFolder walks the zip files of the output folder, and importOne copies each package entry,
 * checks its metadata and compares it with what the library holds. exportLibrary, importOne and
 * saveDropped write under a ".part" name and rename it once the file is complete. The app's lock
 * is taken here only to copy folder paths, so it is not held during the long copies.
 */
#include "library/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/fsutil.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "core/messages.h"
#include "library/ipameta.h"
#include "library/library.h"
#include "platform/platform.h"
#include "platform/window.h"

namespace velmora {

const char* const msgNothingToExport = "Нет скачанных приложений для выгрузки.";
const char* const msgNoArchives =
    "В папке нет архивов Velmora. Положите туда архив, сделанный кнопкой «В архив», или перетащите его в окно.";
const char* const msgDropType = "Перетащите файл .ipa, архив Velmora (.zip)";
// The figure in this text is fixed, while the bound itself is saveDropped's limit argument; the
// two have to be changed together.
const char* const msgDropTooLarge = "файл больше 16 ГБ";
const char* const msgDropEmpty = "пустой файл";
const char* const msgNotOurArchive =
    "Это не архив Velmora, или он повреждён. Нужен архив, сделанный кнопкой «В архив».";

// With no names the member is JSON null, not an empty array.
json importResultJSON(const importResult& r) {
    json names = nullptr;
    if (!r.names.empty()) names = r.names;
    return json{{"added", r.added}, {"known", r.known}, {"damaged", r.damaged}, {"names", names}};
}

namespace {

// Packages are copied through buffers of this size: few system calls, flat memory.
constexpr size_t copyChunk = 1 << 20;

// The suffix must be given in lower case, because only the tail of the name is lowered before the
// comparison.
bool endsWithCI(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() && lowerASCII(std::string(name.substr(name.size() - suffix.size()))) == suffix;
}

// The last element of a name that may use either slash and end in slashes.
std::string lastElement(std::string name) {
    // For example "a\b/App.ipa/" gives "App.ipa", and a name made of slashes alone gives an empty
    // string.
    std::replace(name.begin(), name.end(), '\\', '/');
    while (!name.empty() && name.back() == '/') name.pop_back();
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". A trailing slash
// would count as a separator, so "/a/b/" gives "/a/b"; pass a cleaned path.
std::string parentOf(const std::string& p) {
    auto slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string stemOf(const std::string& name) { return endsWithCI(name, ".ipa") ? name.substr(0, name.size() - 4) : name; }

error osError(const std::string& what, const std::string& path, int err) {
    return newError(what + " " + path + ": " + errnoText(err));
}

// lstat does not follow links, so a symbolic link is not regular even when it points to a file.
bool isRegular(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Owns one descriptor, with -1 for none. The destructor drops a close error, so code that has
// written data calls close() itself to hear of a late write failure.
struct fdGuard {
    int fd = -1;
    ~fdGuard() {
        if (fd >= 0) ::close(fd);
    }
    // Closes now; the close error, if any.
    error close(const std::string& path) {
        // The member is cleared before the call, so the destructor cannot close the same number
        // again; by then another thread may have been given it.
        int f = fd;
        fd = -1;
        if (f >= 0 && ::close(f) != 0) return osError("close", path, errno);
        return {};
    }
};

// write may take fewer bytes than asked, so the loop goes on from where it stopped. A call
// interrupted by a signal is simply repeated.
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

std::string zipErrorText(zip_error_t* ze) { return zip_error_strerror(ze); }

/* ---------- writing on a thread of its own ---------- */

// Writes buffers at file offsets on a thread of its own: the next buffer fills
// (read, checksummed) while the last one is copied into the file.
class asyncWriter {
public:
    // The descriptor is borrowed: it must stay open until the destructor has joined the thread.
    // The path serves only for error texts.
    asyncWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)), thread_([this] { loop(); }) {}
    // A buffer already handed over is still written before the thread ends, but its error is lost
    // here. Call drain() first when the outcome matters.
    ~asyncWriter() {
        {
            std::lock_guard l(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    asyncWriter(const asyncWriter&) = delete;
    asyncWriter& operator=(const asyncWriter&) = delete;

    // Ask for the pointer again after each submit, which switches buffers. cur_ is touched only by
    // the calling thread, so it is read without the lock.
    char* buffer() { return bufs_[cur_].data(); }
    static constexpr size_t capacity = copyChunk;

    // Hands n bytes of the current buffer, to be written at offset at; the
    // first failure of any write so far.
    error submit(size_t n, uint64_t at) {
        std::unique_lock l(mu_);
        // One buffer is with the worker at most. Once that job is finished its buffer is free, and
        // it becomes the one to fill after the switch below.
        cv_.wait(l, [&] { return !pending_; });
        // After a failure nothing more is queued, so the caller may keep submitting and will get
        // the same error back. Zero bytes queue nothing but still wait for the write in progress.
        if (err_ || n == 0) return err_;
        job_ = {bufs_[cur_].data(), n, at};
        pending_ = true;
        cur_ ^= 1;
        l.unlock();
        cv_.notify_all();
        return {};
    }
    // Waits for the writes handed over; the first failure, if any.
    error drain() {
        // When this returns no write is in progress, so the caller may move the file position it
        // works at or close the descriptor.
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return !pending_; });
        return err_;
    }

private:
    // Points into one of bufs_ and copies nothing, so that buffer must stay untouched until
    // pending_ falls.
    struct work {
        const char* p = nullptr;
        size_t n = 0;
        uint64_t at = 0;
    };
    void loop() {
        std::unique_lock l(mu_);
        for (;;) {
            cv_.wait(l, [&] { return pending_ || quit_; });
            // Reached without a job only when quit_ is set. A pending job is looked at first,
            // which is why the last buffer still gets written.
            if (!pending_) return;
            work w = job_;
            // The write runs without the lock. pending_ stays true meanwhile, and this is what
            // keeps submit and drain waiting and the buffer unchanged.
            l.unlock();
            error e;
            for (size_t off = 0; off < w.n && !e;) {
                // pwrite takes its own offset, so the descriptor's file position plays no part. If
                // 300 of 1000 bytes went out, the next round writes 700 at w.at + 300.
                ssize_t n = ::pwrite(fd_, w.p + off, w.n - off, static_cast<off_t>(w.at + off));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) e = osError("write", path_, errno);
                else off += static_cast<size_t>(n);
            }
            l.lock();
            // The first failure stays for the life of the writer; later ones are usually its
            // consequences.
            if (e && !err_) err_ = e;
            pending_ = false;
            cv_.notify_all();
        }
    }

    int fd_;
    std::string path_;
    // Two buffers of 1 MiB each: one being filled by the caller, one being written by the thread.
    std::vector<char> bufs_[2] = {std::vector<char>(copyChunk), std::vector<char>(copyChunk)};
    int cur_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    work job_;
    // pending_ covers a job from the moment it is handed over until its last byte is written or
    // has failed.
    bool pending_ = false, quit_ = false;
    error err_;
    std::thread thread_;  // last: starts once the rest is ready
};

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

    // Tells a failure twice: libzip gets only a code, while the full text with the path goes to
    // *failure, where the first one is kept.
    bool check(error e) {
        if (!e) return true;
        if (failure && !*failure) *failure = e;
        zip_error_set(&err, ZIP_ER_WRITE, EIO);
        return false;
    }
    // Writing is asynchronous, so the error seen here may belong to an earlier buffer, and this
    // buffer's own may show up only at the next flush or drain.
    bool flush() {
        error e = w.submit(used, bufAt);
        bufAt += used;
        // A flush after a backward seek must not shrink the file's size: with end at 5000,
        // rewriting 30 bytes at offset 100 leaves it at 5000.
        end = std::max(end, bufAt);
        used = 0;
        return check(e);
    }

    // libzip drives this object by commands: BEGIN_WRITE, a mix of WRITE, TELL_WRITE and
    // SEEK_WRITE, then COMMIT_WRITE or ROLLBACK_WRITE, and FREE at the end. A negative result
    // makes it fetch the reason through ERROR.
    static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* o = static_cast<zipOut*>(ud);
        switch (cmd) {
            // libzip opens an archive only on a source that declares itself seekable, so READ,
            // SEEK and TELL are listed although they are refused below. The -1 ends the argument
            // list.
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                    ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_BEGIN_WRITE,
                    ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                    ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
            // libzip takes ZIP_ER_READ together with ENOENT as "does not exist yet" and, given
            // ZIP_CREATE, starts an empty archive. Another code would make the opening fail.
            case ZIP_SOURCE_STAT:
                // A new archive: nothing to read from it.
                zip_error_set(&o->err, ZIP_ER_READ, ENOENT);
                return -1;
            case ZIP_SOURCE_OPEN:
            case ZIP_SOURCE_CLOSE:
            // Nothing is deleted here; the file belongs to whoever opened the descriptor.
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
                // With 576 bytes of room left and 1000 to store, the first round copies 576 and
                // flushes, the second copies 424 into the other buffer.
                while (left > 0) {
                    size_t n = static_cast<size_t>(std::min<zip_uint64_t>(left, asyncWriter::capacity - o->used));
                    std::memcpy(o->w.buffer() + o->used, p, n);
                    o->used += n;
                    p += n;
                    left -= n;
                    // Flushing as soon as the buffer is full keeps used below the capacity, so
                    // every round has room and the loop always advances.
                    if (o->used == asyncWriter::capacity && !o->flush()) return -1;
                }
                return static_cast<zip_int64_t>(len);
            }
            case ZIP_SOURCE_TELL_WRITE:
                // Bytes still in the buffer count as written.
                return static_cast<zip_int64_t>(o->bufAt + o->used);
            case ZIP_SOURCE_SEEK_WRITE: {
                auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &o->err);
                if (!args) return -1;
                uint64_t here = o->bufAt + o->used;
                // The buffered bytes belong at the old position, so they go out before bufAt
                // moves. The flush also brings end up to date, which a seek from the end relies
                // on.
                if (!o->flush() || !o->check(o->w.drain())) return -1;
                int64_t base = args->whence == SEEK_SET ? 0
                               : args->whence == SEEK_CUR ? static_cast<int64_t>(here)
                                                          : static_cast<int64_t>(o->end);
                int64_t to = base + args->offset;
                if (to < 0) {
                    zip_error_set(&o->err, ZIP_ER_INVAL, 0);
                    return -1;
                }
                // Moving this number is the whole seek, because every write carries its own
                // offset.
                o->bufAt = static_cast<uint64_t>(to);
                return 0;
            }
            case ZIP_SOURCE_COMMIT_WRITE:
                // The last, partly filled buffer goes out, and its write is waited for, before
                // libzip is told that the archive is complete.
                return o->flush() && o->check(o->w.drain()) ? 0 : -1;
            case ZIP_SOURCE_ROLLBACK_WRITE:
                // Only the unsent buffer is forgotten; what has already reached the file stays
                // there until the caller removes it.
                o->used = 0;
                return 0;
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&o->err, data, len);
            case ZIP_SOURCE_FREE:
                // Once the source exists libzip owns this object, and this is where it ends,
                // together with its writer thread.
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
    // Size and time as they were when the entry was added. STAT announces them to libzip, so the
    // file must still have this size when it is opened.
    uint64_t size;
    time_t mtime;
    // Borrowed, like failure: libzip reads the package inside zip_close, while writeArchiveTo and
    // its caller are still running.
    const context* ctx;
    int fd = -1;
    // Bytes read from the file so far. The part of buf between at and have has been read but not
    // yet given to libzip.
    uint64_t done = 0;
    std::vector<char> buf;
    size_t at = 0, have = 0;
    zip_error_t err;
    error* failure;  // where the first failure of the copy is told in full

    packageIn(std::string p, uint64_t s, time_t m, const context* c, error* f)
        : path(std::move(p)), size(s), mtime(m), ctx(c), failure(f) {
        zip_error_init(&err);
    }
    ~packageIn() {
        if (fd >= 0) ::close(fd);
        zip_error_fini(&err);
    }

    // Always returns -1, so that a command can record its failure and leave in one statement.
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
                // O_NOFOLLOW makes the opening fail if a link has taken the file's place since it
                // was added.
                s->fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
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
                // Cancellation is noticed here, once per read; the failed read then makes
                // zip_close give up on the whole archive.
                if (s->ctx->done()) return s->fail(ZIP_ER_CANCELLED, 0, s->ctx->err());
                char* out = static_cast<char*>(data);
                zip_uint64_t given = 0;
                // Fills the whole request, going back to the file as needed, so a short count is
                // returned only at the end of the package.
                while (given < len) {
                    if (s->at == s->have) {
                        // Stops at the announced size, so bytes appended to the file after it was
                        // opened are left out.
                        if (s->done == s->size) break;
                        size_t want = static_cast<size_t>(std::min<uint64_t>(s->buf.size(), s->size - s->done));
                        ssize_t n = ::read(s->fd, s->buf.data(), want);
                        if (n < 0) {
                            if (errno == EINTR) continue;
                            return s->fail(ZIP_ER_READ, errno, osError("read", s->path, errno));
                        }
                        // The file ended before its announced size, so it was cut short after the
                        // check at opening.
                        if (n == 0)
                            return s->fail(ZIP_ER_CHANGED, 0,
                                           newError("файл изменился во время упаковки: " + s->path));
                        s->at = 0;
                        s->have = static_cast<size_t>(n);
                        s->done += static_cast<uint64_t>(n);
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
                // The swap gives the memory back, which clear() would not. Every packageIn lives
                // until the archive is finished, so kept buffers would add up to 1 MiB per
                // package.
                std::vector<char>().swap(s->buf);
                return 0;
            case ZIP_SOURCE_STAT: {
                // Yields null and sets the error when libzip's buffer is too small for the
                // structure.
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
                // Unix keeps the file mode in the upper 16 bits: S_IFREG | 0644 is 0x81A4, which
                // becomes 0x81A40000. Unpacked files are then regular ones, readable by all and
                // writable by the owner.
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

/* ---------- comparing and copying files ---------- */

// Whether two files hold the same bytes.
result<bool> sameContent(const std::string& a, const std::string& b) {
    struct stat sa{}, sb{};
    if (::stat(a.c_str(), &sa) != 0) return osError("stat", a, errno);
    if (::stat(b.c_str(), &sb) != 0) return osError("stat", b, errno);
    // Different sizes settle the matter without reading either file. Something that is not a
    // regular file counts as different, not as an error.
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
        // b is read until it has given as many bytes as a did; otherwise a short read would put
        // the two buffers out of step.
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
            // At the end of a, one more byte is asked of b, in case b has grown since the sizes
            // were compared.
            char c;
            ssize_t nb = ::read(fb.fd, &c, 1);
            return nb == 0;
        }
    }
}

std::vector<std::string> sortedNames(DIR* d) {
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    // readdir promises no order; sorting gives the same order of packages and archives on each
    // run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string twoDigits(int v) { return fmt::format("{:02d}", v); }

}  // namespace

/* ---------- names ---------- */

std::string fileSafe(const std::string& name) {
    std::string s = name;
    for (char& c : s) {
        // char may be signed, and then the bytes of non-ASCII letters in UTF-8 would be negative,
        // fall below 32 and be blanked out.
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 32 || std::strchr("<>:\"/\\|?*", c)) c = ' ';
    }
    s = collapseSpace(s);
    // The length is counted in code points, so a multi-byte letter is never split. The ellipsis
    // comes on top of the limit.
    if (codePoints(s) > archiveNameChars) s = trimSpace(firstCodePoints(s, archiveNameChars)) + "…";
    if (s.empty()) s = "приложение";
    return s;
}

std::string archiveName(const std::vector<std::string>& names, const std::tm& local) {
    std::string list;
    size_t total = 0, taken = 0;
    for (auto& raw : names) {
        std::string n = fileSafe(raw);
        size_t len = codePoints(n);
        // Each name counts two more for its ", ": after a first name of 10 characters total is 12,
        // and a second of 12 needs 26. The first name is taken even when it alone exceeds the
        // limit.
        if (taken > 0 && len + total + 2 > archiveListChars) break;
        if (taken > 0) list += ", ";
        list += n;
        total += len + 2;
        taken++;
    }
    // With five names and two taken, the list ends in " и ещё 3".
    if (taken < names.size()) list += " и ещё " + std::to_string(names.size() - taken);
    // tm_year counts from 1900 and tm_mon from zero. The time is written with a dash because
    // fileSafe, too, keeps colons out of file names.
    return "Velmora - " + list + " - " + std::to_string(local.tm_year + 1900) + "-" + twoDigits(local.tm_mon + 1) +
           "-" + twoDigits(local.tm_mday) + " " + twoDigits(local.tm_hour) + "-" + twoDigits(local.tm_min);
}

std::string freePath(const std::string& dir, const std::string& base, const std::string& ext) {
    // lstat also sees a link that points nowhere. An error other than "not found" counts as taken,
    // since the name cannot be shown to be free.
    auto taken = [](const std::string& p) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0) return true;
        return errno != ENOENT;
    };
    // Tries "Name.zip", then "Name (2).zip" and so on up to "Name (999).zip".
    for (int i = 1; i <= 999; i++) {
        std::string p = joinPath(dir, i == 1 ? base + ext : base + " (" + std::to_string(i) + ")" + ext);
        // The ".part" name must be free as well, because callers write there first. Nothing is
        // reserved, so they still have to create that file with O_EXCL.
        if (!taken(p) && !taken(p + ".part")) return p;
    }
    // With all numbers taken, the second of the minute and the nanoseconds make the name, as in
    // "Name 07.000123456.zip".
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(now);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
    return joinPath(dir, base + " " + fmt::format("{:02d}.{:09d}", secs.count() % 60, nanos) + ext);
}

std::string droppedStem(const std::string& stem) {
    std::string s = trimSpace(keepLettersDigits(stem, " ._-"));
    // A stem with no usable character, or one that is only a directory reference, is replaced.
    if (s.empty() || s == "." || s == "..") return "file";
    return firstCodePoints(s, droppedStemChars);
}

std::vector<std::string> appNames(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (auto& p : paths) {
        std::string name;
        // Metadata that cannot be read, or a blank name in it, falls back to the file name without
        // ".ipa". There is one result for each path, so archiveName's count of remaining names
        // fits the packages.
        if (auto m = readIPAMeta(p); m.ok()) name = trimSpace(m.value.Name);
        if (name.empty()) name = stemOf(lastElement(p));
        out.push_back(name);
    }
    return out;
}

/* ---------- export ---------- */

namespace {

// Writes the archive into the open, empty file fd.
error writeArchiveTo(int fd, const std::string& path, const std::vector<std::string>& packages, const context& ctx) {
    zip_error_t ze;
    zip_error_init(&ze);
    error failure;  // the first failure of the archive or of a package source, in full
    // Ours until the source is created, then owned by the source and deleted through
    // ZIP_SOURCE_FREE; hence the delete on the first failure path and zip_source_free on the
    // second.
    auto* out = new zipOut(fd, path, &failure);
    zip_source_t* src = zip_source_function_create(zipOut::callback, out, &ze);
    if (!src) {
        delete out;
        error e = newError(zipErrorText(&ze));
        zip_error_fini(&ze);
        return e;
    }
    zip_t* za = zip_open_from_source(src, ZIP_CREATE, &ze);
    if (!za) {
        zip_source_free(src);
        error e = newError(zipErrorText(&ze));
        zip_error_fini(&ze);
        return e;
    }
    zip_error_fini(&ze);

    auto giveUp = [&](error e) {
        // Discarding also frees the sources of the packages added so far. It writes no archive,
        // and the descriptor stays open for the caller.
        zip_discard(za);  // frees out
        return e;
    };
    for (auto& p : packages) {
        struct stat st{};
        if (::lstat(p.c_str(), &st) != 0) return giveUp(osError("stat", p, errno));
        if (!S_ISREG(st.st_mode)) return giveUp(newError("не файл: " + p));
        // Ownership passes on step by step: from us to the source s, and from s to the archive
        // once zip_file_add succeeds. Each failure path below frees only what has not been passed
        // on yet.
        auto* in = new packageIn(p, static_cast<uint64_t>(st.st_size), st.st_mtime, &ctx, &failure);
        zip_source_t* s = zip_source_function(za, packageIn::callback, in);
        if (!s) {
            delete in;
            return giveUp(newError(zip_strerror(za)));
        }
        // Only the last path element becomes the entry name, so the archive is flat. Without
        // ZIP_FL_OVERWRITE a second package of the same name is refused.
        zip_int64_t idx = zip_file_add(za, lastElement(p).c_str(), s, ZIP_FL_ENC_GUESS);
        if (idx < 0) {
            zip_source_free(s);
            return giveUp(newError(lastElement(p) + ": " + zip_strerror(za)));
        }
        auto i = static_cast<zip_uint64_t>(idx);
        // A package is itself a zip file, so compressing it again would cost time and gain little.
        if (zip_set_file_compression(za, i, ZIP_CM_STORE, 0) != 0 || zip_file_set_mtime(za, i, st.st_mtime, 0) != 0)
            return giveUp(newError(zip_strerror(za)));
    }
    // The copying happens here: until now the entries were only registered. After a failure the
    // archive handle is still alive and has to be discarded.
    if (zip_close(za) != 0) {
        // The text recorded by zipOut or packageIn names the file and the cause, so it is
        // preferred to libzip's general one.
        error e = failure ? failure : newError(zip_strerror(za));
        return giveUp(e);
    }
    return {};
}

}  // namespace

error writeArchive(const std::string& path, const std::vector<std::string>& packages, const context& ctx) {
    // O_EXCL: an existing file is refused, never overwritten.
    fdGuard file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (file.fd < 0) return osError("create", path, errno);
    if (error e = writeArchiveTo(file.fd, path, packages, ctx)) return e;
    return file.close(path);
}

result<exportedArchive> exportLibrary(app& a, const std::vector<std::string>& paths, const context& ctx) {
    std::string outDir, libDir;
    {
        std::lock_guard l(a.mu);
        outDir = a.outDir;
        libDir = a.libDir;
    }
    std::vector<std::string> packages;
    if (!paths.empty()) {
        std::set<std::string> seen;
        std::string lib = cleanPath(libDir);
        for (auto& p : paths) {
            auto [abs, ok] = managedFile(a, p);
            // Takes only regular files lying directly in the library folder, each once; the others
            // are skipped without an error. The insertion comes last, so only accepted paths are
            // remembered as seen.
            if (!ok || parentOf(abs) != lib || !isRegular(abs) || !seen.insert(abs).second) continue;
            packages.push_back(abs);
        }
    } else {
        DIR* d = ::opendir(libDir.c_str());
        // A library folder that does not exist yet counts as empty and leads to the "nothing to
        // export" message.
        if (!d && errno != ENOENT) return osError("open", libDir, errno);
        if (d) {
            for (auto& n : sortedNames(d)) {
                std::string p = joinPath(libDir, n);
                if (endsWithCI(n, ".ipa") && isRegular(p)) packages.push_back(p);
            }
            ::closedir(d);
        }
    }
    if (packages.empty()) return newError(msgNothingToExport);

    // The archive goes beside the output folder, not into it: with outDir "/a/out" it lands in
    // "/a".
    std::string dir = parentOf(cleanPath(outDir));
    if (error e = makeDirs(dir, 0755)) return e;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string base = archiveName(appNames(packages), local);
    // Another export may take the same free name at the same moment: the
    // temporary file is created exclusively, and a clash tries the next name.
    for (int attempt = 0;; attempt++) {
        std::string path = freePath(dir, base, ".zip");
        std::string part = path + ".part";
        fdGuard file{::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (file.fd < 0) {
            // The clashing ".part" now exists, so freePath passes over that name on the next
            // round. Five clashes are retried; the sixth is reported.
            if (errno == EEXIST && attempt < 5) continue;
            return osError("create", part, errno);
        }
        error e = writeArchiveTo(file.fd, part, packages, ctx);
        // The file is closed even after a failed write, and the earlier error wins. The rename
        // follows only when both went well, so the ".zip" name appears with a finished archive.
        if (error c = file.close(part); c && !e) e = c;
        if (!e && ::rename(part.c_str(), path.c_str()) != 0) e = osError("rename", part, errno);
        if (e) {
            ::unlink(part.c_str());
            return e;
        }
        return exportedArchive{path, static_cast<int>(packages.size())};
    }
}

/* ---------- import ---------- */

result<importPlace> importTarget(app& a, const std::string& name, const std::string& imported) {
    std::string libDir;
    {
        std::lock_guard l(a.mu);
        libDir = a.libDir;
    }
    std::string stem = stemOf(name);
    // Goes through "App.ipa", "App-2.ipa", "App-3.ipa" until one is free or holds the same bytes.
    // The same package stored under an unrelated name is not noticed.
    for (int i = 1;; i++) {
        std::string cand = joinPath(libDir, i == 1 ? name : stem + "-" + std::to_string(i) + ".ipa");
        struct stat st{};
        if (::lstat(cand.c_str(), &st) != 0) {
            if (errno == ENOENT) return importPlace{cand, false};
            return osError("stat", cand, errno);
        }
        // A folder or a link under this name cannot be the package, so the next number is tried.
        if (!S_ISREG(st.st_mode)) continue;
        auto same = sameContent(cand, imported);
        if (!same.ok()) return same.err;
        if (same.value) return importPlace{cand, true};
    }
}

// The outcome is told through r alone: each call raises exactly one of added, known and damaged,
// and a failure of the disk or a cancelled context also counts as damaged.
void importOne(app& a, const byteReader& read, const std::string& entryName, importResult& r, const context& ctx) {
    std::string name = lastElement(entryName);
    // Names starting with a dot are refused, which covers a bare ".ipa". The suffix test comes
    // first and guarantees that name[0] exists.
    if (!endsWithCI(name, ".ipa") || name[0] == '.') {
        r.damaged++;
        return;
    }
    std::string libDir;
    {
        std::lock_guard l(a.mu);
        libDir = a.libDir;
    }
    if (makeDirs(libDir, 0700)) {
        r.damaged++;
        return;
    }
    // The copy lies in the library folder itself, so the final rename stays within one directory.
    std::string part = joinPath(libDir, name) + ".part";
    // Removes the temporary copy on every way out. After a successful rename the name is gone and
    // unlink finds nothing to delete.
    struct removePart {
        std::string p;
        ~removePart() { ::unlink(p.c_str()); }
    } cleanup{part};

    bool good = true;
    {
        // O_TRUNC reuses a copy left over from an interrupted import; O_NOFOLLOW refuses to write
        // through a link.
        fdGuard out{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666)};
        if (out.fd < 0) {
            r.damaged++;
            return;
        }
        uint64_t copied = 0;
        {
            // The writer has a scope of its own so that its thread is joined before out is closed
            // below.
            asyncWriter w(out.fd, part);
            while (good) {
                if (ctx.done()) {
                    good = false;
                    break;
                }
                // Allows one byte more than the limit. A package of exactly the limit meets the
                // end of data at that extra read; a larger one delivers the byte, want becomes 0,
                // and the check after the loop rejects it.
                size_t want = static_cast<size_t>(std::min<uint64_t>(asyncWriter::capacity, maxImportedPackage + 1 - copied));
                if (want == 0) break;
                // The data is read straight into the writer's current buffer, so buffer() has to
                // be asked anew in each round.
                auto n = read(w.buffer(), want);
                if (!n.ok()) {
                    good = false;
                    break;
                }
                if (n.value == 0) break;
                if (w.submit(n.value, copied)) good = false;
                copied += n.value;
            }
            // submit reports only earlier writes, so the result of the last one has to be fetched
            // here.
            if (w.drain()) good = false;
        }
        if (copied > maxImportedPackage) good = false;
        if (out.close(part)) good = false;
    }
    std::string title;
    if (good) {
        // Readable metadata is the test of a real package; a complete copy without it counts as
        // damaged.
        auto meta = readIPAMeta(part);
        good = meta.ok();
        if (good) title = trimSpace(meta.value.Name);
    }
    if (!good) {
        r.damaged++;
        return;
    }
    auto place = importTarget(a, name, part);
    if (!place.ok()) {
        r.damaged++;
        return;
    }
    // The library already holds these bytes; cleanup removes the copy.
    if (place.value.known) {
        r.known++;
        return;
    }
    if (::rename(part.c_str(), place.value.path.c_str()) != 0) {
        r.damaged++;
        return;
    }
    r.added++;
    // Without a title the final file name is shown, with its number if it got one, such as
    // "App-2".
    r.names.push_back(title.empty() ? stemOf(lastElement(place.value.path)) : title);
}

namespace {

// These archives are only read, so they are discarded rather than closed, which would be the step
// that writes changes.
struct zipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using zipPtr = std::unique_ptr<zip_t, zipCloser>;

// Null when the file cannot be opened as a zip archive; libzip's code is dropped because both
// callers react in the same way whatever the cause.
zipPtr openZip(const std::string& path) {
    int code = 0;
    return zipPtr(zip_open(path.c_str(), ZIP_RDONLY, &code));
}

// Whether the archive holds at least one package entry.
bool hasPackage(zip_t* za) {
    zip_int64_t n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; i++) {
        const char* nm = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        // A folder entry such as "x.ipa/" ends in a slash and so does not match.
        if (nm && endsWithCI(nm, ".ipa")) return true;
    }
    return false;
}

}  // namespace

// Goes through every archive in the folder each time; packages imported before come out as known.
// When the context ends, the counts so far are returned along with the error.
std::pair<importResult, error> importFolder(app& a, const context& ctx) {
    std::string outDir;
    {
        std::lock_guard l(a.mu);
        outDir = a.outDir;
    }
    importResult r;
    DIR* d = ::opendir(outDir.c_str());
    if (!d && errno != ENOENT) return {importResult{}, osError("open", outDir, errno)};
    std::vector<std::string> names;
    if (d) {
        names = sortedNames(d);
        ::closedir(d);
    }
    bool found = false;
    for (auto& n : names) {
        if (ctx.done()) return {r, ctx.err()};
        std::string p = joinPath(outDir, n);
        struct stat st{};
        // stat follows links, so a link to an archive is accepted too.
        if (!endsWithCI(n, ".zip") || ::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        zipPtr za = openZip(p);
        // A ".zip" that does not open is passed over and not counted as damaged; the folder may
        // hold files that have nothing to do with us.
        if (!za) continue;
        zip_int64_t count = zip_get_num_entries(za.get(), 0);
        // Starts again for each archive, so maxArchivePackages limits one archive and not the
        // whole folder.
        uint64_t packages = 0;
        for (zip_int64_t i = 0; i < count; i++) {
            if (ctx.done()) return {r, ctx.err()};
            auto idx = static_cast<zip_uint64_t>(i);
            const char* raw = zip_get_name(za.get(), idx, 0);
            if (!raw) continue;
            std::string entry = raw;
            std::replace(entry.begin(), entry.end(), '\\', '/');
            // Has to be taken from the full name: lastElement drops the trailing slash, after
            // which a folder "x.ipa/" would look like a package.
            bool isDir = !entry.empty() && entry.back() == '/';
            std::string last = lastElement(entry);
            if (isDir || !endsWithCI(last, ".ipa")) continue;
            // Set before the entry is examined, so an archive with only damaged packages gives
            // counts and not the "no archives" message.
            found = true;
            packages++;
            zip_stat_t zs;
            zip_stat_init(&zs);
            // An entry announcing too large a size is turned down before any byte is copied. If no
            // size is announced, the limit inside importOne still applies.
            if (packages > maxArchivePackages || zip_stat_index(za.get(), idx, 0, &zs) != 0 ||
                ((zs.valid & ZIP_STAT_SIZE) && zs.size > maxImportedPackage)) {
                r.damaged++;
                continue;
            }
            zip_file_t* zf = zip_fopen_index(za.get(), idx, 0);
            if (!zf) {
                r.damaged++;
                continue;
            }
            // Borrows zf, which stays open until importOne has returned. Zero bytes mark the end
            // of the entry; a negative count, as after a failed checksum, makes the package
            // damaged.
            byteReader read = [zf](char* buf, size_t n) -> result<size_t> {
                zip_int64_t got = zip_fread(zf, buf, n);
                if (got < 0) return newError(zip_file_strerror(zf));
                return static_cast<size_t>(got);
            };
            importOne(a, read, entry, r, ctx);
            zip_fclose(zf);
        }
    }
    if (!found) return {r, newError(msgNoArchives)};
    return {r, {}};
}

/* ---------- dropped files ---------- */

droppedFile saveDropped(app& a, const std::string& givenName, const bodySource& body, const context& ctx,
                        uint64_t limit) {
    // result stays empty until an import has run; the route uses this to tell a file that was not
    // kept from an import that ended in an error.
    droppedFile out;
    std::string name = lastElement(givenName);
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : lowerASCII(name.substr(dot));
    if (ext != ".ipa" && ext != ".zip") {
        out.err = newError(msgDropType);
        return out;
    }
    // A dot certainly exists here, since ext matched. The lowered ext is used for the new name, so
    // "App.IPA" is saved as "App.ipa".
    std::string stem = droppedStem(name.substr(0, dot));
    std::string outDir;
    {
        std::lock_guard l(a.mu);
        outDir = a.outDir;
    }
    if (error e = makeDirs(outDir, 0755)) {
        out.err = e;
        return out;
    }
    std::string target = freePath(outDir, stem, ext);
    std::string part = target + ".part";
    {
        fdGuard f{::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644)};
        if (f.fd < 0) {
            out.err = osError("create", part, errno);
            return out;
        }
        uint64_t copied = 0;
        bool tooLarge = false;
        error failure;
        // body hands over the data piece by piece and reports only whether it got to the end, so
        // the reason for refusing a piece is kept in tooLarge and failure.
        bool complete = body([&](const char* d, size_t n) {
            if (ctx.done()) {
                failure = ctx.err();
                return false;
            }
            // Checked before the write, so the file never grows beyond the limit.
            if (copied + n > limit) {
                tooLarge = true;
                return false;
            }
            if (error e = writeFull(f.fd, d, n, part)) {
                failure = e;
                return false;
            }
            copied += n;
            return true;
        });
        // The reasons noted while receiving are tested before complete; otherwise a full disk
        // could be reported as an interrupted transfer.
        error e;
        if (tooLarge)
            e = newError(msgDropTooLarge);
        else if (failure)
            e = failure;
        else if (!complete)
            e = newError("передача файла прервалась");
        else if (copied == 0)
            e = newError(msgDropEmpty);
        // Closing comes before the rename, so a write error that shows up only on closing still
        // keeps the file from getting its final name.
        if (error c = f.close(part); c && !e) e = c;
        if (!e && ::rename(part.c_str(), target.c_str()) != 0) e = osError("rename", part, errno);
        if (e) {
            ::unlink(part.c_str());
            out.err = e;
            return out;
        }
    }
    out.name = lastElement(target);
    // A single package stays in the output folder as it is; only an archive goes on to be
    // imported.
    if (ext == ".ipa") return out;

    zipPtr za = openZip(target);
    if (!za || !hasPackage(za.get())) {
        // The archive is closed before its file is deleted.
        za.reset();
        ::unlink(target.c_str());
        out.name.clear();
        out.err = newError(msgNotOurArchive);
        return out;
    }
    za.reset();
    // This imports from the whole output folder, so the counts also cover archives that were there
    // before the drop.
    auto [res, err] = importFolder(a, ctx);
    out.result = res;
    out.err = err;
    return out;
}

/* ---------- routes ---------- */

void registerArchiveRoutes(router& r) {
    r.add("/api/library-export", guard::header, [](app& a, const request& req, response& res) {
        std::vector<std::string> paths;
        if (decode(req, {{"paths", &paths}})) paths.clear();  // no paths: the whole library
        // The context hangs on no request, so only this time limit can end a long export.
        auto [ctx, cancel] = withTimeout(context::background(), std::chrono::hours(2));
        auto got = exportLibrary(a, paths, ctx);
        cancel();
        if (!got.ok()) {
            logf("export: {}", got.err.message());
            writeJSON(res, json{{"ok", false}, {"file", ""}, {"count", 0}, {"error", friendly(got.err)}});
            return;
        }
        // parentOf turns the archive's path into its folder, which is what gets opened for the
        // user.
        platform::openFolder(parentOf(got.value.path));
        writeJSON(res, json{{"ok", true}, {"file", got.value.path}, {"count", got.value.count}, {"error", ""}});
    });

    r.add("/api/library-import", guard::header, [](app& a, const request&, response& res) {
        auto [ctx, cancel] = withTimeout(context::background(), std::chrono::hours(2));
        auto [result, err] = importFolder(a, ctx);
        cancel();
        if (err) {
            writeJSON(res, json{{"ok", false}, {"result", importResultJSON(importResult{})}, {"error", friendly(err)}});
            return;
        }
        writeJSON(res, json{{"ok", true}, {"result", importResultJSON(result)}, {"error", ""}});
    });

    r.add("/api/drop", guard::header, [](app& a, const request& req, response& res) {
        // Refused before the body is read or any file is created.
        if (req.method != "POST") {
            writeError(res, refusal::method);
            return;
        }
        // A dropped package may be gigabytes: the server's request deadline moves with the copy's.
        req.allowBodyTime(std::chrono::hours(2));
        auto [ctx, cancel] = withTimeout(context::background(), std::chrono::hours(2));
        droppedFile d = saveDropped(a, req.queryParam("name"), req.readBody, ctx);
        cancel();
        // An error without a result means that the file was not kept. An error with a result comes
        // from the import after saving, so the answer below still carries the name and the counts,
        // with "ok" false.
        if (d.err && !d.result) {
            logf("drop: {}", d.err.message());
            writeJSON(res, json{{"ok", false}, {"name", ""}, {"error", friendly(d.err)}});
            return;
        }
        json o{{"ok", !d.err}, {"name", d.name}, {"error", friendly(d.err)}};
        if (d.result) o["result"] = importResultJSON(*d.result);
        writeJSON(res, o);
    });
}

}  // namespace velmora
