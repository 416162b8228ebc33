#pragma once
// Client of the phone's springboard service ("com.apple.springboardservices"):
// the home-screen icons of installed apps.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "device/conn.h"
#include "device/types.h"

namespace velmora {

inline constexpr const char* springboardService = "com.apple.springboardservices";

// Bundle identifier to PNG bytes.
using iconImages = std::map<std::string, std::string>;

// What one round of icons may hold: the phone may send any bytes as an image.
// A real icon is tens of KiB.
struct iconLimits {
    size_t perIcon = 1u << 20;  // larger images are left out
    size_t total = 16u << 20;   // all images together; no more is asked past it
    // Refuses bytes that are no icon; empty takes every image.
    std::function<error(std::string_view image)> check;
};

// The icons the phone returned for the bundle identifiers, asked one after
// another on one connection (an empty image, one over perIcon or refused by
// check counts as none). A reply too long to hold an image of perIcon ends the
// exchange: it is not read. On a broken exchange, or past the total, the
// images fetched until then come with the error.
std::pair<iconImages, error> iconsOver(deviceConn& c, const std::vector<std::string>& bundles,
                                       const iconLimits& limits = {});
// The same through a service connection of its own.
std::pair<iconImages, error> phoneIcons(const usbDevice& dev, const std::vector<std::string>& bundles,
                                        const context& ctx = context::background(), const iconLimits& limits = {});

}  // namespace velmora
