#pragma once
// Moving the library between computers: export to one zip archive of stored
// packages, import of such archives from the output folder, and files dropped
// onto the page. Packages are streamed through fixed buffers, never held whole.
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/app.h"
#include "core/router.h"

namespace velmora {

struct importResult {
    int added = 0;
    int known = 0;
    int damaged = 0;
    std::vector<std::string> names;  // display names of the added packages, in order
};
json importResultJSON(const importResult& r);  // "names" null when empty

// Limits.
inline constexpr uint64_t maxArchivePackages = 1000;               // package entries taken from one archive
inline constexpr uint64_t maxImportedPackage = 8ull << 30;         // per imported package
inline constexpr uint64_t maxDroppedFile = 16ull << 30;            // per dropped file
inline constexpr size_t archiveListChars = 120;                    // names in an archive's name
inline constexpr size_t archiveNameChars = 32;                     // each of those names
inline constexpr size_t droppedStemChars = 80;                     // a dropped file's stored name

extern const char* const msgNothingToExport;  // "Нет скачанных приложений для выгрузки."
extern const char* const msgNoArchives;       // "В папке нет архивов Velmora …"
extern const char* const msgDropType;         // "Перетащите файл .ipa, архив Velmora (.zip)"
extern const char* const msgDropTooLarge;     // "файл больше 16 ГБ"
extern const char* const msgDropEmpty;        // "пустой файл"
extern const char* const msgNotOurArchive;    // "Это не архив Velmora, или он повреждён. …"

// Reads the next bytes into buf (at most n); 0 at the end.
using byteReader = std::function<result<size_t>(char* buf, size_t n)>;

struct exportedArchive {
    std::string path;
    int count = 0;
};
// Packs the library packages among paths (all of the library when empty) into
// a new archive in the parent folder of the output folder.
result<exportedArchive> exportLibrary(app& a, const std::vector<std::string>& paths, const context& ctx);
// Imports every archive of the output folder.
std::pair<importResult, error> importFolder(app& a, const context& ctx);
// Imports one package entry named name, read from read.
void importOne(app& a, const byteReader& read, const std::string& name, importResult& r, const context& ctx);

struct importPlace {
    std::string path;    // where the package goes
    bool known = false;  // an identical package is already there (path names it)
};
// The library path for a package named name whose content is the file at imported.
result<importPlace> importTarget(app& a, const std::string& name, const std::string& imported);

struct droppedFile {
    std::string name;                   // stored file name, "" on failure
    std::optional<importResult> result; // when an archive was imported
    error err;
};
// Pushes the bytes of a body into sink until it returns false; false when the
// body was not read to its end (as request::readBody).
using bodySource = std::function<bool(const std::function<bool(const char*, size_t)>& sink)>;
droppedFile saveDropped(app& a, const std::string& name, const bodySource& body, const context& ctx,
                        uint64_t limit = maxDroppedFile);

// Naming rules.
// The display names of packages: their app names, else the file names without ".ipa".
std::vector<std::string> appNames(const std::vector<std::string>& paths);
// "Velmora - A, B и ещё 3 - 2025-03-07 14-05" for the names and a local time.
std::string archiveName(const std::vector<std::string>& names, const std::tm& local);
// One name made safe for a file name, at most 32 characters (then "…").
std::string fileSafe(const std::string& name);
// dir/base+ext, else "base (2)"+ext … "base (999)"+ext, skipping names that exist
// with or without ".part"; past that a name made from the current time.
std::string freePath(const std::string& dir, const std::string& base, const std::string& ext);
// The stored stem of a dropped file's name (without its extension).
std::string droppedStem(const std::string& stem);

// Writes the packages into a new archive at path (created exclusively).
error writeArchive(const std::string& path, const std::vector<std::string>& packages, const context& ctx);

// "/api/library-export", "/api/library-import", "/api/drop".
void registerArchiveRoutes(router& r);

}  // namespace velmora
