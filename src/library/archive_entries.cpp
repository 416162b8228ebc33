#include "library/archive_entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "base/paths.h"

namespace velmora {

std::pair<zipPtr, uint64_t> openArchive(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return {nullptr, 0};
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {nullptr, 0};
    }
    int code = 0;
    zip_t* za = zip_fdopen(fd, ZIP_RDONLY, &code);  // owns fd from here on success
    if (!za) ::close(fd);
    return {zipPtr(za), static_cast<uint64_t>(st.st_size)};
}

namespace {

std::string entryPath(zip_t* za, zip_uint64_t i) {
    const char* raw = zip_get_name(za, i, 0);
    if (!raw) return "";
    std::string e = raw;
    std::replace(e.begin(), e.end(), '\\', '/');
    return e;
}

bool isPackageEntry(const std::string& entry) {
    return !entry.empty() && entry.back() != '/' && hasIPASuffix(baseName(entry));
}

}  // namespace

archivePlan planOf(zip_t* za, uint64_t archiveSize) {
    archivePlan p;
    p.size = archiveSize;
    zip_int64_t count = zip_get_num_entries(za, 0);
    // Every entry's data and local header lie in the file, none over another:
    // their sum cannot pass the file's size. Entries that share bytes (one
    // stream named by many entries) claim more.
    uint64_t claimed = 0;
    for (zip_int64_t i = 0; i < count; i++) {
        auto idx = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        bool ok = zip_stat_index(za, idx, ZIP_FL_ENC_RAW, &st) == 0;
        if (ok && (st.valid & ZIP_STAT_COMP_SIZE)) {
            uint64_t nameLen = (st.valid & ZIP_STAT_NAME) && st.name ? std::string_view(st.name).size() : 0;
            // Saturates: declared sizes near 2^64 must not wrap the sum back under the file's size.
            uint64_t one = st.comp_size > UINT64_MAX - 30 - nameLen ? UINT64_MAX : st.comp_size + 30 + nameLen;
            claimed = one > UINT64_MAX - claimed ? UINT64_MAX : claimed + one;
        }
        std::string entry = entryPath(za, idx);
        if (!isPackageEntry(entry)) continue;
        p.packages.push_back({idx, entry, st, ok});
    }
    p.overlapping = claimed > archiveSize;
    return p;
}

std::string entryRefusal(const entryPlan& e, uint64_t& budget) {
    if (!e.statOK || !(e.st.valid & ZIP_STAT_SIZE) || !(e.st.valid & ZIP_STAT_COMP_SIZE)) return "no sizes";
    if (e.st.size > maxImportedPackage) return "larger than the limit";
    if ((e.st.valid & ZIP_STAT_COMP_METHOD) && e.st.comp_method == ZIP_CM_STORE && e.st.size != e.st.comp_size)
        return "stored entry with two sizes";
    if (e.st.size > budget) return "more than the archive can hold";
    budget -= e.st.size;
    return "";
}

namespace {

// Whether the entry's data lies in the archive as it is (stored, not encrypted)
// with a CRC-32 to check it against, in at least two bytes (read as two parts).
bool plainStored(const entryPlan& e) {
    const zip_stat_t& st = e.st;
    return (st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method == ZIP_CM_STORE &&
           (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method == ZIP_EM_NONE &&
           (st.valid & ZIP_STAT_CRC) && st.size >= 2 && st.size == st.comp_size;
}

// Hands the n bytes just read into the writer's buffer over, to be written after
// the copied bytes, and counts them.
error handOver(asyncWriter& w, size_t n, uint64_t& copied, copyProgress& at, const progressFn& progress) {
    if (error err = w.submit(n, copied)) return err;
    copied += n;
    at.bytes += n;
    if (progress) progress(at);
    return {};
}

using sourcePtr = std::unique_ptr<zip_source_t, void (*)(zip_source_t*)>;

// Part of an entry's data as it lies in the archive.
sourcePtr partOf(zip_t* za, zip_uint64_t index, uint64_t start, uint64_t len) {
    auto n = static_cast<zip_int64_t>(len);
#if LIBZIP_VERSION_MAJOR > 1 || LIBZIP_VERSION_MINOR >= 10
    zip_source_t* s = zip_source_zip_file(za, za, index, 0, start, n, nullptr);
#else
    zip_source_t* s = zip_source_zip(za, za, index, 0, start, n);
#endif
    return {s, zip_source_free};
}

// A stored entry, copied and checked here rather than by libzip: libzip checks
// the CRC-32 of a whole entry with zlib's, at about 1 GiB/s, which bounds the
// import; read as two parts it hands the bytes unchecked, and libdeflate's
// CRC-32 (carry-less multiply, over 10 GiB/s) checks them on the way.
error copyStored(zip_t* za, const entryPlan& e, asyncWriter& w, const context& ctx, copyProgress& at,
                 const progressFn& progress) {
    const uint64_t size = e.st.size;
    uint32_t crc = 0;
    uint64_t copied = 0;
    for (auto [start, len] : {std::pair{uint64_t{0}, size - 1}, std::pair{size - 1, uint64_t{1}}}) {
        sourcePtr src = partOf(za, e.index, start, len);
        if (!src) return newError(std::string("open entry: ") + zip_strerror(za));
        if (zip_source_open(src.get()) < 0)
            return newError(std::string("open entry: ") + zip_error_strerror(zip_source_error(src.get())));
        for (uint64_t got = 0; got < len;) {
            if (ctx.done()) return ctx.err();
            size_t want = static_cast<size_t>(std::min<uint64_t>(asyncWriter::capacity, len - got));
            zip_int64_t n = zip_source_read(src.get(), w.buffer(), want);
            if (n < 0) return newError(std::string("read entry: ") + zip_error_strerror(zip_source_error(src.get())));
            if (n == 0) return newError("entry shorter than declared");
            crc = libdeflate_crc32(crc, w.buffer(), static_cast<size_t>(n));
            if (error err = handOver(w, static_cast<size_t>(n), copied, at, progress)) return err;
            got += static_cast<uint64_t>(n);
        }
    }
    if (crc != e.st.crc) return newError("CRC error");
    return {};
}

}  // namespace

error copyEntry(zip_t* za, const entryPlan& e, tempFile& tmp, const context& ctx, copyProgress& at,
                const progressFn& progress) {
    if (plainStored(e)) {
        asyncWriter w(tmp.fd(), tmp.path());
        error err = copyStored(za, e, w, ctx, at, progress);
        if (error drained = w.drain(); !err) err = drained;
        return err;
    }
    zip_file_t* zf = zip_fopen_index(za, e.index, 0);
    if (!zf) return newError(std::string("open entry: ") + zip_strerror(za));
    std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(zf, zip_fclose);
    uint64_t declared = e.st.size, copied = 0;
    asyncWriter w(tmp.fd(), tmp.path());
    for (;;) {
        if (ctx.done()) return ctx.err();
        // One byte past the declared size: libzip checks the CRC at the end,
        // and a stream longer than declared shows here.
        size_t want = static_cast<size_t>(std::min<uint64_t>(asyncWriter::capacity, declared + 1 - copied));
        zip_int64_t n = zip_fread(zf, w.buffer(), want);
        if (n < 0) return newError(std::string("read entry: ") + zip_file_strerror(zf));
        if (n == 0) break;
        if (copied + static_cast<uint64_t>(n) > declared) return newError("entry longer than declared");
        if (error err = handOver(w, static_cast<size_t>(n), copied, at, progress)) return err;
    }
    if (error err = w.drain()) return err;
    if (copied != declared) return newError("entry shorter than declared");
    return {};
}

}  // namespace velmora
