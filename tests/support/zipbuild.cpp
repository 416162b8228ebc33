/*
 * Writes zip archives and app packages for tests in two ways. Ordinary archives go through libzip,
 * which can deflate entries. Stored and very large ones are put together byte by byte: local
 * headers and data first, then the central directory and the end records, with ZIP64 fields where
 * a size, offset or count needs them. A large padding entry is left as a hole in the file, so it
 * takes almost no disk space or time. The package helpers build the list of entries and pass it to
 * the libzip writer.
 */
#include "support/zipbuild.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <stdexcept>

namespace velmora::testing {

void writeZip(const std::string& path, const std::vector<zipItem>& items) {
    std::remove(path.c_str());
    int ze = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &ze);
    if (!za) throw std::runtime_error("zip_open " + path);
    for (auto& it : items) {
        // The final 0 means libzip neither copies nor frees the buffer. It reads the data only in
        // zip_close, so items must stay unchanged until then.
        zip_source_t* s = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
        zip_int64_t idx = zip_file_add(za, it.name.c_str(), s, ZIP_FL_ENC_UTF_8);
        if (idx < 0) throw std::runtime_error("zip_file_add " + it.name + ": " + zip_strerror(za));
        zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), it.deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(za));
}

void writeStoredZip(const std::string& path, const std::vector<zipItem>& items) { writeSparseZip(path, items, 0, ""); }

namespace {

// Zip fields are little-endian, so the low byte goes first: 0x0800 is written as 00 08.
void put16(std::string& s, uint16_t v) {
    for (int i = 0; i < 2; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}
void put64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}

// CRC-32 of n zero bytes in O(log n).
uint32_t zerosCRC(uint64_t n) {
    // Walks the bits of n from the lowest. block is the CRC of blockLen zeros and doubles each
    // round by being combined with itself. For n = 5, binary 101, it takes the block of 1, skips 2
    // and appends 4. Since all bytes are zero, the order of the pieces does not matter. For n = 0
    // the result is 0, the CRC of empty input.
    uint32_t result = 0;
    bool have = false;
    unsigned char z[1] = {0};
    uint32_t block = static_cast<uint32_t>(crc32(0, z, 1));  // CRC of 2^k zeros
    uint64_t blockLen = 1;
    while (n) {
        if (n & 1) {
            result = have ? static_cast<uint32_t>(crc32_combine(result, block, static_cast<z_off_t>(blockLen))) : block;
            have = true;
        }
        n >>= 1;
        if (n) {
            block = static_cast<uint32_t>(crc32_combine(block, block, static_cast<z_off_t>(blockLen)));
            blockLen <<= 1;
        }
    }
    return result;
}

struct rawEntry {
    std::string name;
    uint64_t size;
    uint32_t crc;
    // Where the entry's local header starts, which the central directory has to repeat.
    uint64_t offset;
};

// In a 32-bit field this value means that the real one is in the ZIP64 extra field. A size or
// offset of exactly this much must therefore move there too, hence the >= tests.
constexpr uint32_t big = 0xFFFFFFFFu;

std::string localHeader(const rawEntry& e) {
    bool z64 = e.size >= big;
    std::string h;
    put32(h, 0x04034b50);
    put16(h, z64 ? 45 : 20);
    put16(h, 0x0800);  // UTF-8 names
    put16(h, 0);       // stored
    put16(h, 0);
    // A fixed DOS date, 1 January 1980 (month 1 shifted by 5 bits, plus day 1), so the output does
    // not depend on the clock.
    put16(h, 0x21);
    put32(h, e.crc);
    put32(h, z64 ? big : static_cast<uint32_t>(e.size));
    put32(h, z64 ? big : static_cast<uint32_t>(e.size));
    put16(h, static_cast<uint16_t>(e.name.size()));
    // 20 bytes of extra field: a 2-byte id, a 2-byte length and two 8-byte sizes. A local header
    // must carry both sizes, which are equal here because the data is stored.
    put16(h, z64 ? 20 : 0);
    h += e.name;
    if (z64) {
        put16(h, 1);
        put16(h, 16);
        put64(h, e.size);
        put64(h, e.size);
    }
    return h;
}

std::string centralHeader(const rawEntry& e) {
    bool zs = e.size >= big, zo = e.offset >= big;
    std::string extra;
    // Unlike the local header, this extra field holds only the values that overflowed, in the
    // fixed order sizes, then offset. A 10-byte entry at 5 GiB gets an 8-byte field with just the
    // offset, and its sizes stay in the 32-bit fields.
    if (zs || zo) {
        std::string f;
        if (zs) {
            put64(f, e.size);
            put64(f, e.size);
        }
        if (zo) put64(f, e.offset);
        put16(extra, 1);
        put16(extra, static_cast<uint16_t>(f.size()));
        extra += f;
    }
    std::string h;
    put32(h, 0x02014b50);
    put16(h, 45);
    put16(h, (zs || zo) ? 45 : 20);
    put16(h, 0x0800);
    put16(h, 0);
    put16(h, 0);
    put16(h, 0x21);
    put32(h, e.crc);
    put32(h, zs ? big : static_cast<uint32_t>(e.size));
    put32(h, zs ? big : static_cast<uint32_t>(e.size));
    put16(h, static_cast<uint16_t>(e.name.size()));
    put16(h, static_cast<uint16_t>(extra.size()));
    put16(h, 0);
    put16(h, 0);
    put16(h, 0);
    put32(h, 0);
    put32(h, zo ? big : static_cast<uint32_t>(e.offset));
    h += e.name;
    h += extra;
    return h;
}

// Writes at a given offset and leaves the file position alone, which lets the caller jump over a
// hole. Short writes are continued from where they stopped.
void pwriteAll(int fd, const std::string& s, uint64_t off) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::pwrite(fd, s.data() + done, s.size() - done, static_cast<off_t>(off + done));
        if (n <= 0) throw std::runtime_error("pwrite");
        done += static_cast<size_t>(n);
    }
}

}  // namespace

void writeSparseZip(const std::string& path, const std::vector<zipItem>& items, uint64_t padBytes,
                    const std::string& padName) {
    // O_TRUNC matters for the padding: bytes of an older file would otherwise show up where zeros
    // are expected.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) throw std::runtime_error("open " + path);
    std::vector<rawEntry> entries;
    uint64_t off = 0;
    for (auto& it : items) {
        rawEntry e{it.name, it.data.size(),
                   static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(it.data.data()),
                                               static_cast<uInt>(it.data.size()))),
                   off};
        std::string h = localHeader(e);
        pwriteAll(fd, h + it.data, off);
        off += h.size() + it.data.size();
        entries.push_back(e);
    }
    if (!padName.empty()) {
        // Only the header is written. The directory written later lies beyond the skipped range,
        // so the file system reads that range back as zeros, which is what zerosCRC has computed.
        rawEntry e{padName, padBytes, zerosCRC(padBytes), off};
        std::string h = localHeader(e);
        pwriteAll(fd, h, off);
        off += h.size() + padBytes;  // the data is the hole
        entries.push_back(e);
    }
    std::string cd;
    for (auto& e : entries) cd += centralHeader(e);
    uint64_t cdOff = off;
    std::string tail = cd;
    bool z64 = cdOff >= big || entries.size() >= 0xFFFF;
    if (z64) {
        uint64_t recOff = cdOff + cd.size();
        put32(tail, 0x06064b50);
        // The length of the rest of this record, without the 12 bytes of signature and length: 2 +
        // 2 + 4 + 4 + 4 * 8 = 44.
        put64(tail, 44);
        put16(tail, 45);
        put16(tail, 45);
        put32(tail, 0);
        put32(tail, 0);
        put64(tail, entries.size());
        put64(tail, entries.size());
        put64(tail, cd.size());
        put64(tail, cdOff);
        put32(tail, 0x07064b50);
        put32(tail, 0);
        // A reader goes backwards from the end of the file: the end record, then this locator,
        // then the ZIP64 record at recOff, right behind the central directory.
        put64(tail, recOff);
        put32(tail, 1);
    }
    put32(tail, 0x06054b50);
    put16(tail, 0);
    put16(tail, 0);
    // The 16-bit count stops at 0xFFFF, which sends readers to the ZIP64 record for the real
    // number.
    put16(tail, static_cast<uint16_t>(std::min<size_t>(entries.size(), 0xFFFF)));
    put16(tail, static_cast<uint16_t>(std::min<size_t>(entries.size(), 0xFFFF)));
    put32(tail, static_cast<uint32_t>(cd.size()));
    put32(tail, z64 ? big : static_cast<uint32_t>(cdOff));
    put16(tail, 0);
    pwriteAll(fd, tail, cdOff);
    ::close(fd);
}

// The item id sits at the top level, while the Apple ID is two dictionaries down, under
// downloadInfo and then accountInfo.
plist::dict storeMetadata(const std::string& appleID, int64_t itemID) {
    plist::dict acct{{"AppleID", plist::value(appleID)}};
    plist::dict dl{{"accountInfo", plist::value(acct)}};
    return plist::dict{{"itemId", plist::value::integer(itemID)},
                       {"com.apple.iTunesStore.downloadInfo", plist::value(dl)}};
}

std::vector<zipItem> ipaItems(const ipaSpec& s) {
    std::string app = "Payload/" + s.name + ".app/";
    plist::dict info{{"CFBundleIdentifier", plist::value(s.bundleID)},
                     {"CFBundleDisplayName", plist::value(s.name)},
                     {"CFBundleName", plist::value(s.name)},
                     {"CFBundleShortVersionString", plist::value(s.version)},
                     {"CFBundleExecutable", plist::value(s.exe)},
                     {"MinimumOSVersion", plist::value("13.0")}};
    // Applied after the defaults, so a test can override any key, or pass a null value to leave
    // one out of Info.plist.
    for (auto& [k, v] : s.extraInfo) {
        if (v.isNull())
            info.erase(k);
        else
            info[k] = v;
    }
    std::vector<zipItem> items;
    items.push_back({app + "Info.plist", plist::encodePlist(plist::value(info)).value});
    // The executable entry is 64 bytes long, 4 leading bytes and 60 zeros.
    items.push_back({app + s.exe, std::string("\xcf\xfa\xed\xfe", 4) + std::string(60, '\0')});
    // When sinf or metadata is not set, its entry is missing from the archive altogether, which
    // differs from an entry with no data.
    if (s.sinf) items.push_back({app + "SC_Info/" + s.exe + ".sinf", *s.sinf});
    if (s.metadata) items.push_back({"iTunesMetadata.plist", plist::encodePlist(plist::value(*s.metadata)).value});
    return items;
}

// Hands the path back so that a call can be used directly as an argument.
std::string writeIPA(const std::string& path, const ipaSpec& s) {
    writeZip(path, ipaItems(s));
    return path;
}

}  // namespace velmora::testing
