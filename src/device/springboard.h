#pragma once
// Client of the phone's springboard service ("com.apple.springboardservices"):
// the home-screen icons of installed apps.
#include <map>
#include <string>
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

// The icons the phone returned for the bundle identifiers, asked one after
// another on one connection (an empty image counts as none). On a broken
// exchange the images fetched until then come with the error.
std::pair<iconImages, error> iconsOver(deviceConn& c, const std::vector<std::string>& bundles);
// The same through a service connection of its own.
std::pair<iconImages, error> phoneIcons(const usbDevice& dev, const std::vector<std::string>& bundles,
                                        const context& ctx = context::background());

}  // namespace velmora
