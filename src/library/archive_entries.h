#pragma once
// The package entries of a zip archive from outside, read against what the
// archive can really hold: its directory planned, each entry's declared sizes
// checked, and its data copied to exactly the declared size.
#include <zip.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "library/zip_io.h"

namespace velmora {

inline constexpr uint64_t maxArchivePackages = 1000;        // package entries taken from one archive
inline constexpr uint64_t maxImportedPackage = 8ull << 30;  // per imported package
// Packages are already compressed, so an archive of them is stored: all its
// entries together never write more than this many times the archive's size.
inline constexpr uint64_t importRatio = 2;

struct zipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using zipPtr = std::unique_ptr<zip_t, zipCloser>;

// The archive at path, opened without following a link and only when it is a
// regular file, with its size; null when it is not a readable zip.
std::pair<zipPtr, uint64_t> openArchive(const std::string& path);

// One package entry with what the archive's directory says of it.
struct entryPlan {
    zip_uint64_t index;
    std::string entry;  // its path, with '\' read as '/'
    zip_stat_t st;
    bool statOK;
};

struct archivePlan {
    std::vector<entryPlan> packages;
    bool overlapping = false;  // the entries claim more bytes than the file has
    uint64_t size = 0;
};

// The package entries of an open archive of archiveSize bytes.
archivePlan planOf(zip_t* za, uint64_t archiveSize);

// Why the entry cannot be taken before any byte is read ("" when it can),
// taking its size from budget when it can: sizes missing, beyond
// maxImportedPackage, two sizes for a stored entry, or more than the archive has left.
std::string entryRefusal(const entryPlan& e, uint64_t& budget);

// Copies the entry's data into tmp: exactly its declared size, failing at once
// on a byte more (a stream that inflates past what its entry declares) and on
// a CRC that does not match.
error copyEntry(zip_t* za, const entryPlan& e, tempFile& tmp, const context& ctx, copyProgress& at,
                const progressFn& progress);

}  // namespace velmora
