/*
 * Finds the CRC-32 of packages while reading as few of them as possible. packageCRCs loads the
 * record of each folder involved, takes the values whose stamp still matches the given stat, reads
 * the other packages through their descriptors and passes the new values to remember. A record is
 * one text file per folder, rewritten whole through a temporary file. recordMu guards the records
 * but is free while packages are read, so remember loads the record again before merging. A record
 * that cannot be read or written costs another read of the packages, not the call.
 */
#include "library/package_crc.h"

#include <unistd.h>
#include <libdeflate.h>

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/fsutil.h"
#include "base/log.h"
#include "base/paths.h"
#include "library/zip_io.h"

namespace velmora {

namespace {

// What identifies one state of a file; a change of any of them voids its CRC.
struct fileStamp {
    // The inode tells apart a file renamed over another of equal size and time.
    uint64_t size = 0, ino = 0;
    int64_t sec = 0, nsec = 0;
    bool operator==(const fileStamp&) const = default;
};

// Nanoseconds count, so a rewrite to the same size within one second still changes the stamp where
// the file system keeps finer times.
fileStamp stampOf(const struct stat& st) {
#ifdef __APPLE__
    return {static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino), st.st_mtimespec.tv_sec,
            st.st_mtimespec.tv_nsec};
#else
    return {static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_ino), st.st_mtim.tv_sec,
            st.st_mtim.tv_nsec};
#endif
}

struct recorded {
    fileStamp stamp;
    uint32_t crc = 0;
};

// The record is small (a line per package); anything larger is not ours.
constexpr size_t kRecordLimit = 4 << 20;

// One read-modify-write of a record at a time in this program. Two programs
// writing at once lose one's line at worst, which is read again next time.
std::mutex recordMu;

// True only when the whole of s is a number that fits T: "", "12x" and an out-of-range value are
// refused, though out may have been set by then.
template <class T>
bool number(std::string_view s, T& out, int base = 10) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return ec == std::errc() && p == s.data() + s.size();
}

// Lines of "name\tsize\tinode\tseconds\tnanoseconds\tcrc"; malformed lines are skipped.
std::map<std::string, recorded> readRecord(const std::string& dir) {
    std::map<std::string, recorded> out;
    auto text = readFile(joinPath(dir, crcRecordName), kRecordLimit);
    // An empty map makes each lookup miss, so the packages are simply read.
    if (!text.ok()) return out;
    std::string_view rest = text.value;
    while (!rest.empty()) {
        size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        std::string_view f[6];
        size_t n = 0;
        // Takes at most six fields. A line of five leaves n at 5, and a seventh field leaves line
        // non-empty; the check below refuses both.
        for (; n < 6 && !line.empty(); n++) {
            size_t tab = line.find('\t');
            f[n] = line.substr(0, tab);
            line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
        }
        recorded r;
        if (n != 6 || !line.empty() || f[0].empty() || !number(f[1], r.stamp.size) || !number(f[2], r.stamp.ino) ||
            !number(f[3], r.stamp.sec) || !number(f[4], r.stamp.nsec) || !number(f[5], r.crc, 16))
            continue;
        out[std::string(f[0])] = r;
    }
    return out;
}

// Replaces the record by rename, so a reader finds the old text or the new, never half of one. A
// failure is only logged.
void writeRecord(const std::string& dir, const std::map<std::string, recorded>& records) {
    std::string text;
    for (auto& [name, r] : records)
        text += name + "\t" + std::to_string(r.stamp.size) + "\t" + std::to_string(r.stamp.ino) + "\t" +
                std::to_string(r.stamp.sec) + "\t" + std::to_string(r.stamp.nsec) + "\t" + fmt::format("{:08x}", r.crc) +
                "\n";
    auto tmp = tempFile::create(dir, 0600);
    error err = tmp.ok() ? writeFull(tmp.value.fd(), text.data(), text.size(), tmp.value.path()) : tmp.err;
    // Reached without an error only if the temporary file exists, so tmp.value is usable here.
    if (!err) err = tmp.value.replace(joinPath(dir, crcRecordName));
    if (err) logf("crc record {}: {}", dir, err.message());
}

// Names a line can hold.
bool recordable(const std::string& name) {
    // A tab or newline in the name would shift the fields or split the line; such a package goes
    // unrecorded and is read each time.
    return !name.empty() && name.find_first_of("\t\n") == std::string::npos;
}

// The recorded CRC-32 of name with this stamp, if its line still holds.
std::optional<uint32_t> lookup(const std::map<std::string, recorded>& records, const std::string& name,
                               const fileStamp& stamp) {
    auto it = records.find(name);
    if (it == records.end() || !(it->second.stamp == stamp)) return std::nullopt;
    return it->second.crc;
}

// Adds lines to dir's record in one write; lines of packages that are gone or
// changed go with it.
void remember(const std::string& dir, const std::map<std::string, recorded>& fresh) {
    std::lock_guard l(recordMu);
    auto records = readRecord(dir);
    for (auto it = records.begin(); it != records.end();) {
        struct stat st{};
        bool current = ::lstat(joinPath(dir, it->first).c_str(), &st) == 0 && stampOf(st) == it->second.stamp;
        it = current ? std::next(it) : records.erase(it);
    }
    // Fresh lines are added after the sweep and are not checked against the disk: if the file has
    // changed since, its stamp no longer matches in lookup.
    for (auto& [name, r] : fresh)
        if (recordable(name)) records[name] = r;
    writeRecord(dir, records);
}

// Reads with pread from offset 0, so the position of the descriptor neither matters nor moves.
// Each piece continues the CRC of the one before; an empty package gives 0.
result<uint32_t> readCRC(const openPackage& p, const context& ctx) {
    std::vector<char> buf(copyChunk);
    auto size = static_cast<uint64_t>(p.st.st_size);
    uint32_t crc = 0;
    for (uint64_t at = 0; at < size;) {
        if (ctx.done()) return ctx.err();
        ssize_t n = ::pread(p.fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at)),
                            static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return osError("read", p.path, errno);
        // The file ended before the size in its stat, so it was cut short meanwhile.
        if (n == 0) return newError("файл изменился во время упаковки: " + p.path);
        crc = libdeflate_crc32(crc, buf.data(), static_cast<size_t>(n));
        at += static_cast<uint64_t>(n);
    }
    return crc;
}

}  // namespace

// The result has one value per package, in the order given. An error or a cancel returns before
// anything is recorded.
result<std::vector<uint32_t>> packageCRCs(const std::vector<openPackage>& packages, const context& ctx) {
    std::map<std::string, std::map<std::string, recorded>> known, fresh;  // by folder, then name
    {
        std::lock_guard l(recordMu);
        for (auto& p : packages) {
            std::string dir = parentOf(p.path);
            if (!known.count(dir)) known[dir] = readRecord(dir);
        }
    }
    std::vector<uint32_t> out;
    for (auto& p : packages) {
        std::string dir = parentOf(p.path), name = baseName(p.path);
        fileStamp stamp = stampOf(p.st);
        if (auto crc = lookup(known[dir], name, stamp)) {
            out.push_back(*crc);
            continue;
        }
        auto crc = readCRC(p, ctx);  // not under the lock: this reads the whole package
        if (!crc.ok()) return crc.err;
        // The stamp is from the stat taken before the read: a file altered during it ends with
        // another stamp, which voids this line.
        fresh[dir][name] = {stamp, crc.value};
        out.push_back(crc.value);
    }
    for (auto& [dir, lines] : fresh) remember(dir, lines);
    return out;
}

// lstat does not follow links, so a symbolic link has no recorded CRC.
std::optional<uint32_t> recordedCRC(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::lock_guard l(recordMu);
    return lookup(readRecord(parentOf(path)), baseName(path), stampOf(st));
}

// The stamp is taken now, so crc must belong to the file as it lies at path at this moment; call
// it after the last change to its content or time.
void recordCRC(const std::string& path, uint32_t crc) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    remember(parentOf(path), {{baseName(path), {stampOf(st), crc}}});
}

}  // namespace velmora
