#pragma once
// The CRC-32 of each package, kept in a small record beside the packages
// (".velmora-crc32" in their folder) so that an archive entry's header can be
// written before its data and the data copied by the kernel. A record holds
// only while the file keeps its size, time and inode; else it is read again.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora {

inline constexpr const char* crcRecordName = ".velmora-crc32";

// One package to checksum: its path, open as fd, with its stat.
struct openPackage {
    std::string path;
    int fd = -1;
    struct stat st{};
};

// The CRC-32 of each package, in order: from the record, or read through once
// (cancellable). Each folder's record is read once and written at most once.
result<std::vector<uint32_t>> packageCRCs(const std::vector<openPackage>& packages, const context& ctx);

// The recorded CRC-32 of the package at path, if its record still holds; nothing is read.
std::optional<uint32_t> recordedCRC(const std::string& path);

// Records a CRC-32 known without reading the file again (an imported entry's,
// checked while it was copied).
void recordCRC(const std::string& path, uint32_t crc);

}  // namespace velmora
