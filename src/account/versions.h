#pragma once
// An app's other versions: ipatool's "list-versions" and
// "get-version-metadata", a cache per app in the profile's folder (a
// version's metadata never changes), and the routes the versions dialog uses.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "account/runner.h"
#include "account/version_records.h"
#include "base/error.h"
#include "core/app.h"

namespace velmora {

class router;
struct fileEntry;

// The ipatool in use predates the version commands.
extern const error errNoVersionCommands;  // "ipatool without version commands"

// ipatool's answers. The error of an ipatool without the command wraps
// errNoVersionCommands.
result<std::vector<std::string>> listVersions(const ipatoolRunner& r, const context& ctx, int64_t appID);
result<versionInfo> versionMetadata(const ipatoolRunner& r, const context& ctx, int64_t appID, const std::string& id);

// Reading and publishing one app's cache; a missing or broken file is an empty cache.
versionCache readVersionCache(const std::string& path);
error writeVersionCache(const std::string& path, const versionCache& c);

// Fills the minimum iOS of cached versions from library packages of the app
// whose version matches; true when something changed.
bool learnMinIOS(versionCache& c, int64_t appID, const std::vector<fileEntry>& files);

// "/api/versions" (a page of the list), "/api/versions/meta" (one version's
// metadata) and "/api/versions/download"; the messages of the version commands.
void registerVersions(app& a, router& r);

}  // namespace velmora
