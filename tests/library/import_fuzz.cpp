// libFuzzer target: an archive from outside, its package entries read as the
// import reads them (planned, checked against what the file can hold, copied
// to exactly the declared size). No entry may write more than it declares, nor
// all of them together more than the import allows for the archive's size.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/fsutil.h"
#include "library/archive_entries.h"

using namespace velmora;

namespace {

// Entries read per input: enough for every shape, few enough to stay fast.
constexpr size_t maxEntriesPerInput = 16;

const std::string& scratch() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/velmora-import-fuzz-XXXXXX";
        const char* d = ::mkdtemp(tmpl);
        if (!d) abort();
        return std::string(d);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = scratch() + "/in.zip";
    {
        auto f = tempFile::create(scratch(), 0600);
        if (!f.ok()) abort();
        if (writeFull(f.value.fd(), reinterpret_cast<const char*>(data), size, f.value.path())) abort();
        ::unlink(path.c_str());
        if (f.value.publish(path)) abort();
    }
    auto [za, archiveSize] = openArchive(path);
    if (!za) return 0;
    if (archiveSize != size) abort();
    archivePlan plan = planOf(za.get(), archiveSize);
    if (plan.overlapping) return 0;  // the import takes nothing from such an archive

    const uint64_t allowed = archiveSize * importRatio;
    uint64_t budget = allowed, accepted = 0, written = 0;
    copyProgress at;
    context ctx = context::background();
    size_t seen = 0;
    for (auto& e : plan.packages) {
        if (++seen > maxEntriesPerInput) break;
        uint64_t before = budget;
        if (!entryRefusal(e, budget).empty()) {
            if (budget != before) abort();  // a refused entry takes nothing
            continue;
        }
        if (before - budget != e.st.size) abort();
        accepted += e.st.size;
        auto tmp = tempFile::create(scratch(), 0600);
        if (!tmp.ok()) abort();
        error err = copyEntry(za.get(), e, tmp.value, ctx, at, nullptr);
        struct stat st{};
        if (::fstat(tmp.value.fd(), &st) != 0) abort();
        if (static_cast<uint64_t>(st.st_size) > e.st.size) abort();  // never past the declared size
        if (!err && static_cast<uint64_t>(st.st_size) != e.st.size) abort();
        if (err && err.message().empty()) abort();
        written += static_cast<uint64_t>(st.st_size);
    }
    if (accepted > allowed || written > allowed || at.bytes > written) abort();
    return 0;
}
