/*
 * Writes a zip archive of stored entries at explicit offsets. For each entry writeStoredZip notes
 * the offset, writes the local header and copies the data in pieces; storedDirectory then turns
 * the noted offsets into the central directory and the end records. Headers are built as strings,
 * low byte first whatever the machine. As a header goes out before its data, the size and CRC must
 * be right beforehand, and a source of another length fails the write. The kernel flag and the
 * buffer are shared by all entries, so a refused kernel copy is not tried again.
 */
#include "library/stored_zip.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <vector>

#include "base/paths.h"
#include "library/zip_io.h"

namespace velmora {

namespace {

// Stored low byte first, kLocalSig reaches the file as 50 4B 03 04: the letters PK, then 3 and 4.
constexpr uint32_t kLocalSig = 0x04034b50, kCentralSig = 0x02014b50, kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50, kLocator64Sig = 0x07064b50;
constexpr uint16_t kUTF8Flag = 1 << 11;
// The format version a reader needs, times ten: 2.0 for plain entries, 4.5 for zip64.
constexpr uint16_t kVersion = 20, kVersion64 = 45;
// The high byte names Unix as the maker, which lets readers take the file mode from the external
// attributes.
constexpr uint16_t kMadeByUnix = 3 << 8;
// Both maximums double as markers meaning "see the zip64 field", so a value equal to one already
// needs zip64; hence the >= in the tests below.
constexpr uint32_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kMax16 = 0xFFFF;
// Copies are cut into pieces of this size: a cancel and the progress are seen between them.
constexpr uint64_t kCopyPiece = 64ull << 20;

void put16(std::string& s, uint16_t v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
    put16(s, static_cast<uint16_t>(v & 0xFFFF));
    put16(s, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& s, uint64_t v) {
    put32(s, static_cast<uint32_t>(v & kMax32));
    put32(s, static_cast<uint32_t>(v >> 32));
}

// MS-DOS time and date of a local time; outside 1980–2107 (what DOS holds), its nearest end.
std::pair<uint16_t, uint16_t> dosTime(std::time_t t) {
    std::tm tm{};
    // tm_year counts from 1900, so 80 is 1980. A time that cannot be converted also becomes 1
    // January 1980, as month and day start at 1.
    if (!::localtime_r(&t, &tm) || tm.tm_year < 80) return {0, (1 << 5) | 1};
    if (tm.tm_year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};  // DOS's last moment
    // Seconds are held in twos, so an odd one is rounded down. 13:45:30 gives 26624 + 1440 + 15 =
    // 28079, and 5 March 2024 gives 22528 + 96 + 5 = 22629.
    auto time = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    auto date = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    return {time, date};
}

// The fields every header shares, from the method on.
void putCommon(std::string& s, const storedEntry& e, uint32_t size32) {
    put16(s, 0);  // stored
    auto [time, date] = dosTime(e.mtime);
    put16(s, time);
    put16(s, date);
    put32(s, e.crc);
    put32(s, size32);  // compressed
    put32(s, size32);  // uncompressed
}

error changedWhileCopied(const storedEntry& e) {
    return newError("файл изменился во время упаковки: " + e.path);
}

// Copies n bytes of the source at in to out at to, through a buffer: where the
// kernel cannot copy between these two files.
error copyThroughBuffer(const storedEntry& e, int out, const std::string& outPath, uint64_t in, uint64_t to, uint64_t n,
                        std::vector<char>& buf) {
    // Allocated at the first use and kept by the caller for later pieces.
    if (buf.empty()) buf.resize(copyChunk);
    while (n > 0) {
        ssize_t got = ::pread(e.fd, buf.data(), static_cast<size_t>(std::min<uint64_t>(n, buf.size())),
                              static_cast<off_t>(in));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return osError("read", e.path, errno);
        if (got == 0) return changedWhileCopied(e);
        if (error err = writeFullAt(out, buf.data(), static_cast<size_t>(got), to, outPath)) return err;
        in += static_cast<uint64_t>(got);
        to += static_cast<uint64_t>(got);
        n -= static_cast<uint64_t>(got);
    }
    return {};
}

// One piece of the entry's data: by the kernel where it can, else through a buffer.
error copyPiece(const storedEntry& e, int out, const std::string& outPath, uint64_t in, uint64_t to, uint64_t n,
                bool& kernel, std::vector<char>& buf) {
#ifdef __linux__
    // The kernel may copy less than asked, so the loop goes on from the new offsets. These are
    // passed explicitly, leaving the positions of both descriptors alone.
    while (kernel && n > 0) {
        auto inOff = static_cast<off_t>(in), outOff = static_cast<off_t>(to);
        ssize_t got = ::copy_file_range(e.fd, &inOff, out, &outOff, static_cast<size_t>(n), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
            // in, to and n already count what the kernel did copy, so the buffer continues from
            // that point.
            kernel = false;  // another file system, or an old kernel: the buffer from here on
            break;
        }
        if (got < 0) return osError("copy", outPath, errno);
        if (got == 0) return changedWhileCopied(e);
        in += static_cast<uint64_t>(got);
        to += static_cast<uint64_t>(got);
        n -= static_cast<uint64_t>(got);
    }
#else
    kernel = false;
#endif
    if (n == 0) return {};
    return copyThroughBuffer(e, out, outPath, in, to, n, buf);
}

}  // namespace

// The cast matters: where char is signed, the bytes of a multi-byte UTF-8 character are negative
// and would pass as control characters.
std::string zipEntryName(std::string_view fileName) {
    std::string name = nameAsUTF8(fileName);
    for (char& c : name)
        if (static_cast<unsigned char>(c) < 0x20) c = '_';
    return name;
}

// The name's length is stored in 16 bits, so a name must not exceed 65535 bytes.
std::string storedLocalHeader(const storedEntry& e) {
    bool big = e.size >= kMax32;
    std::string s;
    put32(s, kLocalSig);
    put16(s, big ? kVersion64 : kVersion);
    put16(s, kUTF8Flag);
    putCommon(s, e, big ? kMax32 : static_cast<uint32_t>(e.size));
    put16(s, static_cast<uint16_t>(e.name.size()));
    // 20 = two 16-bit fields (tag and length) plus two 64-bit sizes. A local header's zip64 field
    // must hold both sizes.
    put16(s, big ? 20 : 0);
    s += e.name;
    if (big) {
        put16(s, 1);  // zip64 extended information
        put16(s, 16);
        put64(s, e.size);
        put64(s, e.size);
    }
    return s;
}

// offsets must hold one value per entry, in the same order.
std::string storedDirectory(const std::vector<storedEntry>& entries, const std::vector<uint64_t>& offsets,
                            uint64_t cdAt) {
    std::string s;
    bool any64 = false;
    for (size_t i = 0; i < entries.size(); i++) {
        const storedEntry& e = entries[i];
        bool bigSize = e.size >= kMax32, bigOffset = offsets[i] >= kMax32;
        std::string extra;
        // Holds only the values whose 32-bit fields carry the marker, sizes before offset. A
        // 100-byte entry at 5 GiB gets 4 + 8 = 12 bytes; one that is big in both gets 4 + 24 = 28.
        if (bigSize || bigOffset) {
            std::string fields;
            if (bigSize) {
                put64(fields, e.size);
                put64(fields, e.size);
            }
            if (bigOffset) put64(fields, offsets[i]);
            put16(extra, 1);
            put16(extra, static_cast<uint16_t>(fields.size()));
            extra += fields;
            any64 = true;
        }
        uint16_t version = bigSize || bigOffset ? kVersion64 : kVersion;
        put32(s, kCentralSig);
        put16(s, kMadeByUnix | version);
        put16(s, version);
        put16(s, kUTF8Flag);
        putCommon(s, e, bigSize ? kMax32 : static_cast<uint32_t>(e.size));
        put16(s, static_cast<uint16_t>(e.name.size()));
        put16(s, static_cast<uint16_t>(extra.size()));
        put16(s, 0);  // comment
        put16(s, 0);  // disk
        put16(s, 0);  // internal attributes
        // The upper half is the Unix mode: a regular file, 0644, whatever the permissions of the
        // source.
        put32(s, static_cast<uint32_t>(S_IFREG | 0644) << 16);
        put32(s, bigOffset ? kMax32 : static_cast<uint32_t>(offsets[i]));
        s += e.name;
        s += extra;
    }
    // Taken before the end records are appended, since the size must cover the central headers
    // alone.
    uint64_t cdSize = s.size(), count = entries.size();
    if (any64 || count >= kMax16 || cdAt >= kMax32 || cdSize >= kMax32) {
        uint64_t end64At = cdAt + cdSize;
        put32(s, kEnd64Sig);
        // 2 + 2 for the versions, 4 + 4 for the disk numbers and 4 × 8 for the counts, size and
        // offset make 44.
        put64(s, 44);  // the record's size after this field
        put16(s, kMadeByUnix | kVersion64);
        put16(s, kVersion64);
        put32(s, 0);
        put32(s, 0);
        put64(s, count);
        put64(s, count);
        put64(s, cdSize);
        put64(s, cdAt);
        put32(s, kLocator64Sig);
        put32(s, 0);
        // The locator has a fixed size and sits right before the final end record, so a reader
        // finds it from there and follows this offset.
        put64(s, end64At);
        put32(s, 1);
    }
    put32(s, kEndSig);
    put16(s, 0);
    put16(s, 0);
    // Values too large are capped to the marker: 70000 entries show as 65535 here, with 70000 in
    // the zip64 record.
    put16(s, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
    put16(s, static_cast<uint16_t>(std::min<uint64_t>(count, kMax16)));
    put32(s, static_cast<uint32_t>(std::min<uint64_t>(cdSize, kMax32)));
    put32(s, static_cast<uint32_t>(std::min<uint64_t>(cdAt, kMax32)));
    put16(s, 0);  // comment
    return s;
}

// On an error or a cancel, what was written so far stays in fd; discarding it is up to the caller.
error writeStoredZip(int fd, const std::string& path, const std::vector<storedEntry>& entries, const context& ctx,
                     const std::function<void(uint64_t)>& onBytes) {
    std::vector<uint64_t> offsets;
    uint64_t at = 0;
    bool kernel = true;
    std::vector<char> buf;  // only where the kernel cannot copy
    for (const storedEntry& e : entries) {
        if (ctx.done()) return ctx.err();
        offsets.push_back(at);
        std::string header = storedLocalHeader(e);
        if (error err = writeFullAt(fd, header.data(), header.size(), at, path)) return err;
        at += header.size();
        for (uint64_t done = 0; done < e.size;) {
            if (ctx.done()) return ctx.err();
            // An entry of 150 MiB goes in pieces of 64, 64 and 22 MiB, each reported to onBytes
            // once it is copied.
            uint64_t n = std::min(kCopyPiece, e.size - done);
            if (error err = copyPiece(e, fd, path, done, at, n, kernel, buf)) return err;
            done += n;
            at += n;
            if (onBytes) onBytes(n);
        }
        // The source must end where its size said: a package that grew was changed while copied.
        struct stat st{};
        if (::fstat(e.fd, &st) != 0) return osError("stat", e.path, errno);
        if (static_cast<uint64_t>(st.st_size) != e.size) return changedWhileCopied(e);
    }
    std::string directory = storedDirectory(entries, offsets, at);
    return writeFullAt(fd, directory.data(), directory.size(), at, path);
}

}  // namespace velmora
