#pragma once
// What ipatool's version commands print, and an app's cache of versions, read
// into records. Kept apart from the routes so the parsers can be fuzzed alone.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "account/runner.h"
#include "base/error.h"

namespace velmora {

struct versionInfo {
    std::string display;  // "displayVersion"
    std::string date;     // "releaseDate", as ipatool prints it
    std::string minIOS;   // from a package of this version the program has seen
};

// One app's cache file.
struct versionCache {
    int64_t listed = 0;            // unix seconds of the last list
    std::vector<std::string> ids;  // newest first
    std::map<std::string, versionInfo> known;
};

// A store identifier as a number: 1 to 20 digits.
bool digitsOnly(const std::string& s);

// Store identifiers ordered newest first: numbers (larger is newer) before
// anything else, which keeps ipatool's order reversed.
std::vector<std::string> newestFirst(std::vector<std::string> ids);

// What those commands printed: the identifiers, or one version's metadata.
result<std::vector<std::string>> versionIDsFrom(const ipaResult& out);
result<versionInfo> versionInfoFrom(const ipaResult& out);

// An app's cache file's text; anything broken reads as an empty cache.
versionCache versionCacheFrom(std::string_view text);

}  // namespace velmora
