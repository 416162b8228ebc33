#pragma once
// Import: the package entries of archives made by export (or any zip holding
// packages) into the library. Each entry is checked against what its archive
// can hold, copied to a private temporary file, checked as a package and
// published under a free name; identical packages already there are counted,
// not copied. One import runs at a time.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "core/app.h"
#include "library/archive_entries.h"
#include "library/zip_io.h"

namespace velmora {

struct importResult {
    int added = 0;
    int known = 0;
    int damaged = 0;
    std::vector<std::string> names;  // display names of the added packages, in order
};
json importResultJSON(const importResult& r);  // "names" null when empty

extern const char* const msgNoArchives;     // "В папке нет архивов Velmora …"
extern const char* const msgNotOurArchive;  // "Это не архив Velmora, или он повреждён. …"

// The archives of the output folder, in name order.
std::vector<std::string> folderArchives(app& a);
// Whether the file at path is a zip archive with at least one package entry.
bool hasPackages(const std::string& path);

// Imports the archives (paths) one after another; progress counts the package
// entries of all of them. msgNoArchives when none holds a package entry.
std::pair<importResult, error> importArchives(app& a, const std::vector<std::string>& archives, const context& ctx,
                                              const progressFn& progress = nullptr);
// Every archive of the output folder.
std::pair<importResult, error> importFolder(app& a, const context& ctx, const progressFn& progress = nullptr);

}  // namespace velmora
