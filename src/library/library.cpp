#include "library/library.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

#include "base/fsutil.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/strings.h"
#include "core/messages.h"
#include "library/archive_jobs.h"
#include "library/ipameta.h"
#include "library/zip_io.h"
#include "platform/platform.h"
#include "platform/window.h"

namespace velmora {

const char* const msgOnlyOwnFiles = "Можно удалять только файлы из папки загрузок";
const char* const msgWaitForJobs = "Дождитесь окончания скачивания и установки";

json fileEntryJSON(const fileEntry& f) {
    json o = json::object();
    o["name"] = f.Name;  // shown: invalid UTF-8 turns into U+FFFD
    o["path"] = pathForPage(f.Path);  // sent back: every byte of the name survives
    o["size"] = f.Size;
    o["modified"] = f.Modified;
    if (!f.AppleID.empty()) o["appleId"] = f.AppleID;
    if (!f.Bundle.empty()) o["bundle"] = f.Bundle;
    if (!f.Version.empty()) o["version"] = f.Version;
    if (!f.MinIOS.empty()) o["minIOS"] = f.MinIOS;
    if (!f.Title.empty()) o["title"] = f.Title;
    if (f.InLibrary) o["inLibrary"] = true;
    return o;
}

namespace {

// The packages directly in dir: regular files named "*.ipa", in the order read.
void scanFolder(const std::string& dir, bool inLibrary, std::vector<scannedFile>& out) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string_view n = e->d_name;
        if (n == "." || n == ".." || !hasIPASuffix(n)) continue;
        // Relative to the open folder: the page polls this, so no path walk per file.
        // Only regular files: a named pipe would block whoever opens it, and a
        // link may point anywhere.
        struct stat st{};
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        out.push_back({std::string(n), static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtime),
                       inLibrary});
    }
    ::closedir(d);
}

// The entries of a scan, newest first, with their metadata (read for packages
// the cache does not know).
std::vector<fileEntry> entriesOf(app& a, const listingMemo& m) {
    std::vector<std::string> paths;
    paths.reserve(m.seen.size());
    for (auto& f : m.seen) paths.push_back(joinPath(f.inLibrary ? m.libDir : m.outDir, f.name));
    // Cache hits in one go under the lock; misses read their package without it.
    std::vector<std::optional<metaEntry>> cached(m.seen.size());
    {
        std::lock_guard l(a.mu);
        if (auto& cache = a.slot<libraryFields>().metaCache)
            for (size_t i = 0; i < m.seen.size(); i++) {
                auto it = cache->entries.find(paths[i]);
                if (it != cache->entries.end() && it->second.size == m.seen[i].size &&
                    it->second.modified == m.seen[i].modified)
                    cached[i] = it->second;
            }
    }
    std::vector<metaEntry> metas;
    metas.reserve(m.seen.size());
    std::vector<std::string> appleIDs;
    for (size_t i = 0; i < m.seen.size(); i++) {
        auto& s = m.seen[i];
        metas.push_back(cached[i] ? std::move(*cached[i]) : fileMeta(a, paths[i], s.size, s.modified));
        appleIDs.push_back(metas.back().appleID);
    }
    // The filter by Apple ID must tell two of them apart.
    auto shownIDs = maskEmailsApart(appleIDs);
    std::vector<fileEntry> files;
    files.reserve(m.seen.size());
    for (size_t i = 0; i < m.seen.size(); i++) {
        auto& s = m.seen[i];
        metaEntry& meta = metas[i];
        fileEntry f;
        f.Name = s.name;
        f.Path = std::move(paths[i]);
        f.Size = s.size;
        f.Modified = s.modified;
        f.AppleID = std::move(shownIDs[i]);
        f.Bundle = std::move(meta.bundle);
        f.Version = std::move(meta.version);
        f.MinIOS = std::move(meta.minIOS);
        f.Title = std::move(meta.name);
        f.InLibrary = s.inLibrary;
        files.push_back(std::move(f));
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const fileEntry& x, const fileEntry& y) { return x.Modified > y.Modified; });
    return files;
}

// The listing of both folders: the last one while the folders show the same
// packages, sizes and times, a new one otherwise. mu is held only to copy.
std::shared_ptr<const listingMemo> currentListing(app& a) {
    auto next = std::make_shared<listingMemo>();
    std::shared_ptr<const listingMemo> last;
    {
        std::lock_guard l(a.mu);
        next->outDir = a.outDir;
        next->libDir = a.libDir;
        last = a.slot<libraryFields>().lastListing;
    }
    scanFolder(next->outDir, false, next->seen);
    scanFolder(next->libDir, true, next->seen);
    if (last && last->seen == next->seen && last->outDir == next->outDir && last->libDir == next->libDir)
        return last;
    auto files = std::make_shared<std::vector<fileEntry>>(entriesOf(a, *next));
    if (!files->empty()) {
        json arr = json::array();
        for (auto& f : *files) arr.push_back(fileEntryJSON(f));
        std::string text = encodeJSON(arr);
        text.pop_back();  // the line break
        next->encoded = std::make_shared<const std::string>(std::move(text));
    }
    next->files = std::move(files);
    std::shared_ptr<const listingMemo> done = std::move(next);
    std::lock_guard l(a.mu);
    a.slot<libraryFields>().lastListing = done;
    return done;
}

}  // namespace

namespace {

error removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0) return newError("remove " + path + ": " + errnoText(errno));
    return {};
}

}  // namespace

std::vector<fileEntry> listFiles(app& a) { return *currentListing(a)->files; }

metaEntry fileMeta(app& a, const std::string& path, int64_t size, int64_t modified) {
    {
        std::lock_guard l(a.mu);
        if (auto& cache = a.slot<libraryFields>().metaCache) {
            auto it = cache->entries.find(path);
            if (it != cache->entries.end() && it->second.size == size && it->second.modified == modified)
                return it->second;
        }
    }
    metaEntry m;
    m.size = size;
    m.modified = modified;
    if (auto info = packageInfo(path); info.ok()) {
        m.name = info.value.Name;
        m.appleID = info.value.AppleID;
        m.bundle = info.value.BundleID;
        m.version = info.value.Version;
        m.minIOS = info.value.MinIOS;
    }
    std::lock_guard l(a.mu);
    auto& cache = a.slot<libraryFields>().metaCache;
    if (!cache) cache = std::make_shared<metaCacheMap>();
    cache->entries[path] = m;
    return m;
}

std::pair<std::string, bool> managedFile(app& a, const std::string& fromPage) {
    auto raw = pathFromPage(fromPage);
    if (!raw) return {fromPage, false};
    std::string abs = *raw;
    if (abs.empty() || abs[0] != '/') {
        char buf[4096];
        if (!::getcwd(buf, sizeof buf)) return {abs, false};
        abs = joinPath(buf, abs);
    }
    abs = cleanPath(abs);
    std::string outDir, libDir;
    {
        std::lock_guard l(a.mu);
        outDir = a.outDir;
        libDir = a.libDir;
    }
    std::string parent = parentOf(abs);
    bool inFolder = (!outDir.empty() && parent == cleanPath(outDir)) ||
                    (!libDir.empty() && parent == cleanPath(libDir));
    return {abs, inFolder && hasIPASuffix(abs)};
}

std::pair<int, error> clearLibrary(app& a) {
    std::string libDir;
    {
        std::lock_guard l(a.mu);
        bool downloading = std::any_of(a.jobs.begin(), a.jobs.end(),
                                       [](const std::shared_ptr<job>& j) { return j->Kind == "download" && !j->Done; });
        if (a.installing || downloading) return {0, newError(msgWaitForJobs)};
        libDir = a.libDir;
    }
    int removed = 0;
    error last;
    for (auto& name : sortedFolderNames(libDir)) {
        if (!hasIPASuffix(name)) continue;
        std::string path = joinPath(libDir, name);
        struct stat st{};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        if (error e = removeFile(path))
            last = e;
        else
            removed++;
    }
    return {removed, last};
}

void registerLibrary(app& a, router& r) {
    // Features register once start-up holds the single-instance lock: a write
    // cut short by an earlier run (a killed drop, export or import) is ours to remove.
    for (const std::string& dir : {a.outDir, a.libDir})
        if (int n = dir.empty() ? 0 : removeUnfinishedWrites(dir)) logf("removed {} unfinished files in {}", n, dir);
    // Exports are written beside the output folder, among the user's own downloads.
    if (std::string exports = a.outDir.empty() ? "" : parentOf(cleanPath(a.outDir)); !exports.empty())
        if (int n = removeUnfinishedWrites(exports, true)) logf("removed {} unfinished exports in {}", n, exports);

    r.add("/api/open-folder", guard::header, [](app& a, const request&, response& res) {
        std::string dir;
        {
            std::lock_guard l(a.mu);
            dir = a.outDir;
        }
        if (error e = makeDirs(dir, 0755)) logf("open folder: {}", e.message());
        platform::openFolder(dir);
        writeJSON(res, json{{"ok", true}});
    });

    r.add("/api/delete-file", guard::header, [](app& a, const request& req, response& res) {
        std::string path;
        if (decode(req, {{"path", &path}})) {
            writeError(res, refusal::badRequest);
            return;
        }
        auto [abs, ok] = managedFile(a, path);
        // A folder named like a package is not one of our files.
        struct stat st{};
        if (ok && ::lstat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ok = false;
        if (!ok) {
            writeError(res, refusal::failed, msgOnlyOwnFiles);
            return;
        }
        error e = removeFile(abs);
        writeJSON(res, json{{"ok", !e}, {"error", friendly(e)}});
    });

    r.add("/api/clear-library", guard::header, [](app& a, const request&, response& res) {
        auto [removed, e] = clearLibrary(a);
        writeJSON(res, json{{"ok", !e}, {"removed", removed}, {"error", friendly(e)}});
    });

    registerArchiveRoutes(r);

    // One listing per state document: kept in the scratch for the sections
    // derived from it ("downloaded").
    app::stateHook h;
    h.locked = [](app&, stateBuild& b) { b.doc["files"] = nullptr; };
    h.after = [](app& a, stateBuild& b) {
        auto listing = currentListing(a);
        b.scratch<libraryListing>().files = listing->files;
        if (listing->encoded) b.encoded["files"] = listing->encoded;  // none: stays null
    };
    a.stateHooks.push_back(std::move(h));
}

}  // namespace velmora
