#pragma once
// A zip archive of stored (uncompressed) entries, written by us rather than by
// libzip: libzip copies every byte through its own buffers to checksum it, while
// an entry whose CRC-32 is known before its header is written can have its data
// copied by the kernel (copy_file_range), at the speed of cp. Packages are
// compressed already, so an archive of them is always stored. Zip64 records are
// written where a size, an offset or the count needs them.
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora {

struct storedEntry {
    std::string name;  // UTF-8
    int fd = -1;       // open for reading, positioned anywhere; its first size bytes are the data
    std::string path;  // for messages
    uint64_t size = 0;
    uint32_t crc = 0;  // of those size bytes
    std::time_t mtime = 0;
};

// The entry name for a file name: UTF-8 (a name in other bytes keeps what they
// meant as Latin-1), with control characters as '_', which readers refuse in a
// name flagged as UTF-8.
std::string zipEntryName(std::string_view fileName);

// The local header of an entry, with its name and extra field.
std::string storedLocalHeader(const storedEntry& e);
// The central directory for entries whose local headers start at offsets, then
// the end records; cdAt is where the directory itself starts.
std::string storedDirectory(const std::vector<storedEntry>& entries, const std::vector<uint64_t>& offsets,
                            uint64_t cdAt);

// Writes the archive into fd from offset 0: each entry's header and data, then
// the directory. onBytes is told each piece of entry data copied. The source
// must still hold exactly size bytes when its copy ends, or the write fails.
error writeStoredZip(int fd, const std::string& path, const std::vector<storedEntry>& entries, const context& ctx,
                     const std::function<void(uint64_t)>& onBytes);

}  // namespace velmora
