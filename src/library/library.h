#pragma once
// The library: packages of the output folder and of the library folder listed
// as one, their cached metadata, the rule for which paths the page may name,
// and the routes that open the folder, delete a file and clear the library.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/app.h"
#include "core/router.h"

namespace velmora {

struct fileEntry {
    std::string Name;
    std::string Path;
    int64_t Size = 0;
    int64_t Modified = 0;  // whole seconds since 1970
    std::string AppleID;   // masked
    std::string Bundle;
    std::string Version;
    std::string MinIOS;  // the package's MinimumOSVersion
    std::string Title;
    bool InLibrary = false;
};
json fileEntryJSON(const fileEntry& f);

// What was read from one package, with the size and time it had then.
struct metaEntry {
    int64_t size = 0;
    int64_t modified = 0;
    std::string name, appleID, bundle, version, minIOS;
};

// Path → entry; entries are never removed.
struct metaCacheMap {
    std::map<std::string, metaEntry> entries;
};

// One package as a folder scan saw it.
struct scannedFile {
    std::string name;
    int64_t size = 0;
    int64_t modified = 0;  // whole seconds, as the listing and the metadata cache know it
    bool inLibrary = false;
    bool operator==(const scannedFile&) const = default;
};

// A listing with what it was made from. Immutable once published: the page
// polls it, so it is rebuilt only when a scan sees other names, sizes or times.
struct listingMemo {
    std::string outDir, libDir;
    std::vector<scannedFile> seen;  // both folders, in the order they were read
    std::shared_ptr<const std::vector<fileEntry>> files;
    std::shared_ptr<const std::string> encoded;  // "files" as JSON text; null when there are none
};

// The library's fields of `app` (guarded by mu).
struct libraryFields {
    std::shared_ptr<metaCacheMap> metaCache;  // package metadata by path (made on first use)
    std::shared_ptr<const listingMemo> lastListing;
};

// The listing one state document was built from ("files"), for the sections
// that other features derive from it (stateBuild::scratch).
struct libraryListing {
    std::shared_ptr<const std::vector<fileEntry>> files = std::make_shared<const std::vector<fileEntry>>();
};

// Both folders, newest first.
std::vector<fileEntry> listFiles(app& a);
// The package's metadata, read only when the cache has nothing for this size and time.
metaEntry fileMeta(app& a, const std::string& path, int64_t size, int64_t modified);
// The absolute form (bytes on disk) of a path the page sent, and whether it
// names a package directly inside the output or the library folder. The page
// sends paths in the form pathForPage gave them (base/paths.h): every route
// that takes a file path from the page passes it through here.
std::pair<std::string, bool> managedFile(app& a, const std::string& fromPage);
// Removes the library's packages: how many, and the last failure. Refused while
// an install or a download runs.
std::pair<int, error> clearLibrary(app& a);

extern const char* const msgOnlyOwnFiles;      // "Можно удалять только файлы из папки загрузок"
extern const char* const msgWaitForJobs;       // "Дождитесь окончания скачивания и установки"

// Routes and the "files" section of the state document.
void registerLibrary(app& a, router& r);

}  // namespace velmora
