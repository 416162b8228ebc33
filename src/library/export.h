#pragma once
// Export: the library's packages, as they are, into one zip archive of stored
// entries beside the output folder, published only when it is complete.
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/app.h"
#include "library/zip_io.h"

namespace velmora {

extern const char* const msgNothingToExport;  // "Нет скачанных приложений для выгрузки."

// The library packages among paths (page paths; all of the library when
// empty), each once, in order; msgNothingToExport when there is none.
result<std::vector<std::string>> exportChoice(app& a, const std::vector<std::string>& paths);

struct exportedArchive {
    std::string path;
    int count = 0;
};
// Packs packages into a new archive in the parent folder of the output folder.
result<exportedArchive> exportPackages(app& a, const std::vector<std::string>& packages, const context& ctx,
                                       const progressFn& progress = nullptr);
// exportChoice, then exportPackages.
result<exportedArchive> exportLibrary(app& a, const std::vector<std::string>& paths, const context& ctx);

// Writes the packages into a new archive at path (created exclusively); a package deleted
// since it was chosen is left out.
error writeArchive(const std::string& path, const std::vector<std::string>& packages, const context& ctx,
                   const progressFn& progress = nullptr);

}  // namespace velmora
