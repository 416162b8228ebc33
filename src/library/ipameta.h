#pragma once
// Package (IPA) metadata read straight from the zip directory: only the
// directory and at most three small entries are touched, so the cost does not
// grow with the size of the package.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/reader.h"

namespace velmora {

struct ipaMeta {
    std::string BundleID;
    std::string Name;
    std::string Version;
    std::string MinIOS;
    std::string SINF;        // bytes
    std::string ITunesMeta;  // bytes, unparsed
    std::string AppleID;
    int64_t ItemID = 0;    // the store's app id (iTunesMetadata "itemId"), 0 when unknown
    uint64_t Unpacked = 0;  // the entries' uncompressed sizes added up: what the phone unpacks
};

inline constexpr uint64_t ipaPlistLimit = 8u << 20;  // Info.plist, iTunesMetadata.plist
inline constexpr uint64_t ipaSinfLimit = 4u << 20;

extern const error errFileTooLarge;  // "file too large"

// The metadata of the package in src (size bytes).
result<ipaMeta> ipaMetaFrom(const readerAt& src, uint64_t size);
// Opens the file, takes its size and reads its metadata.
result<ipaMeta> readIPAMeta(const std::string& path);
// The metadata of a library file.
result<ipaMeta> packageInfo(const std::string& path);

}  // namespace velmora
