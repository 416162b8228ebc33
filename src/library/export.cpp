/*
 * Packs library packages into a zip of stored entries. exportChoice turns paths from the page into
 * a checked list, writeArchiveTo opens and copies that list into an already open file, and two
 * callers supply the file: exportPackages a temporary one that it publishes at the end,
 * writeArchive one created at a path it is given. The folders in app are copied out under a.mu,
 * which is released before any package is opened.
 */
#include "library/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "base/fsutil.h"
#include "base/paths.h"
#include "library/archive_names.h"
#include "library/library.h"
#include "library/package_crc.h"
#include "library/stored_zip.h"

namespace velmora {

// Covers two cases: nothing suitable was chosen, and everything chosen was gone by the time it was
// opened.
const char* const msgNothingToExport = "Нет скачанных приложений для выгрузки.";

namespace {

// lstat does not follow links, so a symbolic link is refused even when it leads to a regular file;
// a missing path gives false too.
bool isRegular(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes the archive into the open, empty file fd; the number of packages in it. Each
// package is opened once, its CRC-32 taken from its record (or read), then its data
// copied. A package deleted since it was chosen is left out.
result<int> writeArchiveTo(int fd, const std::string& path, const std::vector<std::string>& packages,
                           const context& ctx, const progressFn& progress) {
    // Indexed like packages, while sources skips the deleted ones, so the two must not share an
    // index. The descriptors have to stay open until writeStoredZip returns.
    std::vector<fdGuard> opened(packages.size());
    std::vector<openPackage> sources;
    for (size_t i = 0; i < packages.size(); i++) {
        auto& p = packages[i];
        // O_NONBLOCK keeps the open from hanging on a named pipe put under this name; the S_ISREG
        // check then refuses it. O_NOFOLLOW makes a link an error.
        opened[i].fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (opened[i].fd < 0 && errno == ENOENT) continue;
        if (opened[i].fd < 0) return osError("open", p, errno);
        openPackage src{p, opened[i].fd};
        if (::fstat(src.fd, &src.st) != 0) return osError("stat", p, errno);
        if (!S_ISREG(src.st.st_mode)) return newError("не файл: " + p);
        sources.push_back(src);
    }
    if (sources.empty()) return newError(msgNothingToExport);
    auto crcs = packageCRCs(sources, ctx);
    if (!crcs.ok()) return crcs.err;
    std::vector<storedEntry> entries;
    copyProgress at;
    at.totalPackages = static_cast<int>(sources.size());
    for (size_t i = 0; i < sources.size(); i++) {
        auto& src = sources[i];
        // Size and time come from fstat on the descriptor that is copied, so they describe the
        // same file even if the path is replaced meanwhile.
        entries.push_back({zipEntryName(baseName(src.path)), src.fd, src.path, static_cast<uint64_t>(src.st.st_size),
                           crcs.value[i], src.st.st_mtime});
        at.totalBytes += entries.back().size;
    }
    uint64_t inPackage = 0;
    size_t current = 0;
    auto onBytes = [&](uint64_t n) {
        at.bytes += n;
        inPackage += n;
        // One call may finish several packages. With sizes 100, 0 and 50, a call of 120 bytes
        // leaves inPackage at 20 and packages at 2: the empty one passes because 20 >= 0.
        while (current < entries.size() && inPackage >= entries[current].size) {
            inPackage -= entries[current++].size;
            at.packages++;
        }
        if (progress) progress(at);
    };
    if (progress) progress(at);
    if (error e = writeStoredZip(fd, path, entries, ctx, onBytes)) return e;
    // Empty packages count too, though no byte of theirs moved.
    at.packages = at.totalPackages;
    if (progress) progress(at);
    return at.totalPackages;
}

}  // namespace

error writeArchive(const std::string& path, const std::vector<std::string>& packages, const context& ctx,
                   const progressFn& progress) {
    fdGuard file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
    if (file.fd < 0) return osError("create", path, errno);
    auto written = writeArchiveTo(file.fd, path, packages, ctx, progress);
    if (!written.ok()) return written.err;
    // Closed explicitly because a write error may surface only at close.
    return file.close(path);
}

result<std::vector<std::string>> exportChoice(app& a, const std::vector<std::string>& paths) {
    std::string libDir;
    {
        // Released before the loop below, since managedFile takes a.mu itself.
        std::lock_guard l(a.mu);
        libDir = a.libDir;
    }
    std::vector<std::string> packages;
    if (!paths.empty()) {
        std::set<std::string> seen;
        std::string lib = cleanPath(libDir);
        for (auto& p : paths) {
            auto [abs, ok] = managedFile(a, p);
            // managedFile also accepts the output folder, hence the parent check. The insert comes
            // last, so seen holds accepted paths only and a repeat is dropped. Unsuitable paths
            // are skipped silently; if none is left the result is an error, not the whole library.
            if (!ok || parentOf(abs) != lib || !isRegular(abs) || !seen.insert(abs).second) continue;
            packages.push_back(abs);
        }
    } else {
        for (auto& n : sortedFolderNames(libDir)) {
            std::string p = joinPath(libDir, n);
            if (hasIPASuffix(n) && isRegular(p)) packages.push_back(p);
        }
    }
    if (packages.empty()) return newError(msgNothingToExport);
    return packages;
}

result<exportedArchive> exportPackages(app& a, const std::vector<std::string>& packages, const context& ctx,
                                       const progressFn& progress) {
    std::string outDir;
    {
        std::lock_guard l(a.mu);
        outDir = a.outDir;
    }
    std::string dir = parentOf(cleanPath(outDir));
    if (error e = makeDirs(dir, 0755)) return e;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::string base = archiveName(appNames(packages), local);

    // Made in the folder of the final name, so publishing stays within one directory.
    auto tmp = tempFile::create(dir, 0666);
    if (!tmp.ok()) return tmp.err;
    auto written = writeArchiveTo(tmp.value.fd(), tmp.value.path(), packages, ctx, progress);
    if (!written.ok()) return written.err;
    // A cancel that arrives after the last byte still has to prevent publishing.
    if (ctx.done()) return ctx.err();
    // Another export may take the same free name at the same moment: publishing
    // never replaces a file, and a clash tries the next name.
    for (int attempt = 0;; attempt++) {
        std::string path = freePath(dir, base, ".zip");
        error e = tmp.value.publish(path);
        if (!e) return exportedArchive{path, written.value};
        // Attempts run from 0 to 5, so the sixth clash is returned to the caller; an error of
        // another kind ends the loop at once.
        if (!is(e, errNameTaken) || attempt >= 5) return e;
    }
}

result<exportedArchive> exportLibrary(app& a, const std::vector<std::string>& paths, const context& ctx) {
    auto chosen = exportChoice(a, paths);
    if (!chosen.ok()) return chosen.err;
    return exportPackages(a, chosen.value, ctx);
}

}  // namespace velmora
