#include "library/import.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/fsutil.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "library/archive_entries.h"
#include "library/archive_names.h"
#include "library/ipameta.h"
#include "library/package_crc.h"

namespace velmora {

const char* const msgNoArchives =
    "В папке нет архивов Velmora. Положите туда архив, сделанный кнопкой «В архив», или перетащите его в окно.";
const char* const msgNotOurArchive =
    "Это не архив Velmora, или он повреждён. Нужен архив, сделанный кнопкой «В архив».";

json importResultJSON(const importResult& r) {
    json names = nullptr;
    if (!r.names.empty()) names = r.names;
    return json{{"added", r.added}, {"known", r.known}, {"damaged", r.damaged}, {"names", names}};
}

namespace {

// Imports one at a time: two imports of packages with the same name would
// otherwise both take the first free name's neighbour for the same content.
// Taken before mu, never while it is held.
// A flag under a plain mutex rather than a timed mutex: waiting must notice a
// cancel, and glibc's timed lock is one ThreadSanitizer cannot follow.
struct importLock {
    std::mutex mu;
    std::condition_variable freed;
    bool busy = false;
};

// Holds the import lock until it goes out of scope.
class importTurn {
public:
    explicit importTurn(importLock& k) : k_(k) {}
    importTurn(const importTurn&) = delete;
    importTurn& operator=(const importTurn&) = delete;
    ~importTurn() {
        {
            std::lock_guard l(k_.mu);
            k_.busy = false;
        }
        k_.freed.notify_one();
    }

private:
    importLock& k_;
};

// Publishes the checked package in tmp under name in libDir, or finds the
// identical package already there (its path, known).
result<std::pair<std::string, bool>> publishImported(tempFile& tmp, const std::string& libDir,
                                                     const std::string& name, std::optional<uint32_t> crc) {
    std::string stem = stemOf(name);
    for (int i = 1; i < 10000; i++) {
        std::string cand = joinPath(libDir, i == 1 ? name : stem + "-" + std::to_string(i) + ".ipa");
        struct stat st{};
        if (::lstat(cand.c_str(), &st) != 0) {
            if (errno != ENOENT) return osError("stat", cand, errno);
            error e = tmp.publish(cand);
            if (!e) return std::pair{cand, false};
            if (!is(e, errNameTaken)) return e;
            if (::lstat(cand.c_str(), &st) != 0) continue;  // taken and gone again: the next name
        }
        if (!S_ISREG(st.st_mode)) continue;
        // A package whose recorded checksum differs is another one: no byte need be compared.
        if (auto known = recordedCRC(cand); crc && known && *known != *crc) continue;
        auto same = sameContent(cand, tmp.path());
        if (!same.ok()) return same.err;
        if (same.value) return std::pair{cand, true};
    }
    return newError("no free name for " + name);
}

// One package entry: copied, checked, published; counted in r.
void importEntry(const std::string& libDir, zip_t* za, const entryPlan& e, uint64_t& budget, importResult& r,
                 const context& ctx, copyProgress& at, const progressFn& progress) {
    auto damaged = [&](const std::string& why) {
        logf("import {}: {}", e.entry, why);
        r.damaged++;
    };
    std::string name = importedName(e.entry);
    if (name.empty()) return damaged("not a package name");
    if (std::string why = entryRefusal(e, budget); !why.empty()) return damaged(why);

    auto tmp = tempFile::create(libDir, 0600);
    if (!tmp.ok()) return damaged(tmp.err.message());
    if (error err = copyEntry(za, e, tmp.value, ctx, at, progress)) return damaged(err.message());
    auto meta = readIPAMeta(tmp.value.path());
    if (!meta.ok()) return damaged(meta.err.message());
    std::optional<uint32_t> crc;
    if (e.st.valid & ZIP_STAT_CRC) crc = e.st.crc;
    auto placed = publishImported(tmp.value, libDir, name, crc);
    if (!placed.ok()) return damaged(placed.err.message());
    if (placed.value.second) {
        r.known++;
        return;
    }
    r.added++;
    // The entry's CRC was checked as it was copied: an export of it need not read it again.
    if (crc) recordCRC(placed.value.first, *crc);
    std::string title = trimSpace(meta.value.Name);
    r.names.push_back(title.empty() ? stemOf(baseName(placed.value.first)) : title);
}

}  // namespace

std::vector<std::string> folderArchives(app& a) {
    std::string outDir;
    {
        std::lock_guard l(a.mu);
        outDir = a.outDir;
    }
    std::vector<std::string> out;
    for (auto& n : sortedFolderNames(outDir)) {
        if (!endsWithFold(n, ".zip")) continue;
        std::string p = joinPath(outDir, n);
        struct stat st{};
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(p);
    }
    return out;
}

bool hasPackages(const std::string& path) {
    auto [za, size] = openArchive(path);
    return za && !planOf(za.get(), size).packages.empty();
}

std::pair<importResult, error> importArchives(app& a, const std::vector<std::string>& archives, const context& ctx,
                                              const progressFn& progress) {
    importResult r;
    auto& lock = a.slot<importLock>();
    {
        std::unique_lock l(lock.mu);
        while (lock.busy) {
            if (ctx.done()) return {r, ctx.err()};
            lock.freed.wait_for(l, std::chrono::milliseconds(200));
        }
        lock.busy = true;
    }
    importTurn turn(lock);

    std::string libDir;
    {
        std::lock_guard l(a.mu);
        libDir = a.libDir;
    }
    // The directories first: the totals for the progress, and whether there is anything at all.
    struct opened {
        std::string path;
        zipPtr za;
        archivePlan plan;
    };
    std::vector<opened> work;
    copyProgress at;
    bool found = false;
    for (auto& p : archives) {
        auto [za, size] = openArchive(p);
        if (!za) continue;
        archivePlan plan = planOf(za.get(), size);
        if (plan.packages.empty()) continue;
        found = true;
        for (auto& e : plan.packages)
            if (e.statOK && (e.st.valid & ZIP_STAT_SIZE) && e.st.size <= maxImportedPackage)
                at.totalBytes += e.st.size;
        at.totalPackages += static_cast<int>(std::min<size_t>(plan.packages.size(), maxArchivePackages));
        work.push_back({p, std::move(za), std::move(plan)});
    }
    if (!found) return {r, newError(msgNoArchives)};
    if (error e = makeDirs(libDir, 0700)) return {r, e};
    if (progress) progress(at);

    for (auto& w : work) {
        uint64_t budget = w.plan.size * importRatio;
        if (w.plan.overlapping) logf("import {}: entries overlap, refused", baseName(w.path));
        uint64_t taken = 0;
        for (auto& e : w.plan.packages) {
            if (ctx.done()) return {r, ctx.err()};
            if (w.plan.overlapping || ++taken > maxArchivePackages) {
                r.damaged++;
                continue;
            }
            importEntry(libDir, w.za.get(), e, budget, r, ctx, at, progress);
            if (ctx.done()) return {r, ctx.err()};
            at.packages++;
            if (progress) progress(at);
        }
    }
    return {r, {}};
}

std::pair<importResult, error> importFolder(app& a, const context& ctx, const progressFn& progress) {
    return importArchives(a, folderArchives(a), ctx, progress);
}

}  // namespace velmora
