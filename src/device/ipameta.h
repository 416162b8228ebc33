#pragma once
// Package (IPA) metadata read straight from the zip directory: only the
// directory and at most three small entries are touched, so the cost does not
// grow with the size of the package.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"

namespace velmora {

// A source of bytes that can be read at any offset. Safe for concurrent reads.
class readerAt {
public:
    virtual ~readerAt() = default;
    // Up to n bytes at off; fewer only at the end of the data (0 there).
    virtual result<size_t> readAt(void* buf, size_t n, uint64_t off) const = 0;
};

// A readerAt over an open file; closes it when destroyed.
class fileReaderAt : public readerAt {
public:
    // Opens path for reading.
    static result<std::unique_ptr<fileReaderAt>> open(const std::string& path);
    ~fileReaderAt() override;
    fileReaderAt(const fileReaderAt&) = delete;
    fileReaderAt& operator=(const fileReaderAt&) = delete;
    result<size_t> readAt(void* buf, size_t n, uint64_t off) const override;
    // The current size of the file.
    result<uint64_t> size() const;

private:
    explicit fileReaderAt(int fd) : fd_(fd) {}
    int fd_;
};

struct ipaMeta {
    std::string BundleID;
    std::string Name;
    std::string Version;
    std::string MinIOS;
    std::string SINF;        // bytes
    std::string ITunesMeta;  // bytes, unparsed
    std::string AppleID;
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
