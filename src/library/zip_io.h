#pragma once
// File plumbing shared by export, import and dropped files: private temporary
// files published without replacing anything, a writer thread that copies
// buffers into a file while the next one fills, and byte comparison of two files.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora {

// Packages are copied through buffers of this size: few system calls, flat memory.
inline constexpr size_t copyChunk = 1 << 20;

// Where a long copy stands: bytes and packages done of all.
struct copyProgress {
    uint64_t bytes = 0, totalBytes = 0;
    int packages = 0, totalPackages = 0;
};
using progressFn = std::function<void(const copyProgress&)>;

extern const error errNameTaken;  // publishing found the name in use

error osError(const std::string& what, const std::string& path, int err);

// Closes its descriptor unless close() already did.
struct fdGuard {
    int fd = -1;
    ~fdGuard();
    error close(const std::string& path);  // the close error, if any
};

error writeFull(int fd, const char* p, size_t n, const std::string& path);
// The same at a file offset (pwrite), leaving the descriptor's position alone.
error writeFullAt(int fd, const char* p, size_t n, uint64_t at, const std::string& path);

// A private temporary file in dir, under a name no other writer can take
// (".velmora-<random>.part"), open for writing. Removed when dropped unless kept.
class tempFile {
public:
    static result<tempFile> create(const std::string& dir, mode_t mode);
    tempFile() = default;
    tempFile(tempFile&& o) noexcept { *this = std::move(o); }
    tempFile& operator=(tempFile&& o) noexcept;
    ~tempFile();
    int fd() const { return fd_.fd; }
    const std::string& path() const { return path_; }
    error close() { return fd_.close(path_); }
    // Gives the file the name target unless that name exists (errNameTaken then,
    // and the file stays temporary). Closes the file first.
    error publish(const std::string& target);
    // Gives the file the name target, replacing what had it. Closes the file first.
    error replace(const std::string& target);

private:
    fdGuard fd_;
    std::string path_;
};

// Whether a file name is a temporary name a write of ours leaves when it is cut
// short: ours, or "*.ipa.part" / "*.zip.part" of earlier versions.
bool isStaleTemporary(const std::string& name);
// Removes such regular files directly in dir; how many. With ownOnly, only the
// names this program makes: in a folder other programs write to as well (the
// user's Downloads, where exports go), "*.zip.part" may be a browser's download.
int removeUnfinishedWrites(const std::string& dir, bool ownOnly = false);

// Writes buffers at file offsets on a thread of its own: the next buffer fills
// (read, checksummed) while the last one is copied into the file.
class asyncWriter {
public:
    asyncWriter(int fd, std::string path);
    ~asyncWriter();
    asyncWriter(const asyncWriter&) = delete;
    asyncWriter& operator=(const asyncWriter&) = delete;

    char* buffer() { return bufs_[cur_].data(); }
    static constexpr size_t capacity = copyChunk;

    // Hands n bytes of the current buffer, to be written at offset at; the
    // first failure of any write so far.
    error submit(size_t n, uint64_t at);
    // Waits for the writes handed over; the first failure, if any.
    error drain();

private:
    struct work {
        const char* p = nullptr;
        size_t n = 0;
        uint64_t at = 0;
    };
    void loop();

    int fd_;
    std::string path_;
    std::vector<char> bufs_[2] = {std::vector<char>(copyChunk), std::vector<char>(copyChunk)};
    int cur_ = 0;
    std::mutex mu_;
    std::condition_variable cv_;
    work job_;
    bool pending_ = false, quit_ = false;
    error err_;
    std::thread thread_;  // last: starts once the rest is ready
};

// Whether two files hold the same bytes.
result<bool> sameContent(const std::string& a, const std::string& b);

}  // namespace velmora
