#pragma once
// Bytes read at any offset: a package is read in place (its zip directory,
// the chunks of an upload) without loading it whole.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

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
    // Opens path for reading: only a regular file, never through a symbolic
    // link, and without blocking on a named pipe.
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

}  // namespace velmora
