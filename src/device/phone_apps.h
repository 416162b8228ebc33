#pragma once
// The App Store apps on the phone: the installation service's Browse with
// store metadata, the records made from it, the list the page is shown, and
// the icon of each record (an artwork address, else the phone's own image).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "device/conn.h"
#include "device/installation_proxy.h"
#include "device/springboard.h"
#include "device/types.h"
#include "plist/plist.h"

namespace velmora {

struct phoneApp {
    int64_t ID = 0;           // "itemId" of the store metadata; 0 without it
    std::string Bundle;
    std::string Name;
    std::string Version;
    std::string Icon;         // omitted when empty
    std::optional<bool> Mine; // omitted when unknown
    bool Offloaded = false;   // omitted when false
    std::string account;      // the purchaser's Apple ID; never sent
};
json phoneAppJSON(const phoneApp& p);

// One entry of the Browse list.
phoneApp parsePhoneApp(const plist::dict& entry);

// Browse of the user apps with store metadata on an installation-service
// connection: placeholders of apps being installed are left out, offloaded
// apps stay. Errors: installError, installLinkError with the failure's text,
// or errAppListTooLong (wrapped) past a limit.
result<std::vector<phoneApp>> browsePhoneApps(deviceConn& c, const browseLimits& limits = {});
// The same through a service connection of its own.
result<std::vector<phoneApp>> listPhoneApps(const usbDevice& dev, const context& ctx = context::background());

// The records with a store id, sorted by lower-cased name, with Mine set from
// the purchaser and the profile's e-mail, and how many were left out.
std::pair<std::vector<phoneApp>, int> phoneList(std::vector<phoneApp> records, const std::string& email);

// Sets each record's Icon: its artwork address (artwork[i], may be empty),
// else a "/phone-icon" address when the phone gave an image within limits.
// Returns the images.
iconImages fillPhoneIcons(const usbDevice& dev, std::vector<phoneApp>& records,
                          const std::vector<std::string>& artwork, const std::string& token,
                          const context& ctx = context::background(), const iconLimits& limits = {});

// A bundle identifier escaped for a URL query (space as "+").
std::string queryEscape(std::string_view s);

}  // namespace velmora
