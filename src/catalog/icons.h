#pragma once
// Icons: catalog icons downloaded from the product service and checked against
// the signed catalog's digests, the built-in ones as fallback ("/icons/"),
// artwork addresses from Apple's lookup service for purchase and phone lists,
// and the artwork inside a package ("/file-icon").
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/types.h"
#include "base/context.h"
#include "base/error.h"
#include "catalog/fields.h"
#include "core/router.h"

namespace velmora {

// dataDir/icons/<id>.png
std::string iconPath(const app& a, int64_t id);
// SHA-256 of the file as 64 lower-case hex digits; "" when it cannot be read.
std::string fileSHA(const std::string& path);

// Width and height from a PNG's header (signature and IHDR chunk), or the reason it is none.
result<std::pair<uint32_t, uint32_t>> pngSize(std::string_view bytes);
// Nothing when the bytes are a PNG of 16 to 512 pixels a side, else "icon is
// not a PNG: …" or "icon size WxH".
error checkIconImage(std::string_view bytes);
// checkIconImage, after "icon does not match the catalog".
error checkIcon(std::string_view bytes, std::string_view digest);

// GET "/icon/<id>" from the product service, check it, publish it (0600 in a 0700 folder).
error fetchIcon(app& a, int64_t id, const std::string& digest, const context& ctx = context::background());
// Brings the icon folder in line with the catalog in force and replaces the ready set.
void syncIcons(app& a, const context& ctx = context::background());

// "trackId" → "artworkUrl100" of a lookup answer (https addresses only; later results win).
std::map<int64_t, std::string> parseArtwork(std::string_view body);
// Fills missing "icon" texts from Apple's lookup service: a round without a
// country, then one with "ru"; 8 seconds in all.
void attachIcons(const context& ctx, std::vector<ownedApp>& list);

inline constexpr uint64_t maxArtworkBytes = 8u << 20;
// The root entry "iTunesArtwork" of a package (at most 8 MiB), or "not found".
result<std::string> artworkFromIPA(const std::string& path);

// The content type of image bytes, sniffed from their start.
std::string imageType(std::string_view bytes);

// "/icons/" and "/file-icon".
void addIconRoutes(router& r);

}  // namespace velmora
