#pragma once
// The device feature's fields of `app`, guarded by app::mu: what the watcher
// knows of the selected phone, what an install resets, and the phone's icons.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/app.h"
#include "device/springboard.h"
#include "device/types.h"

namespace velmora {

struct deviceFields {
    deviceInfo device;                               // shown as "device"
    usbDevice deviceUSB;                             // the selected device (empty: none)
    uint64_t deviceSession = 0;                      // grows each time the selected device changes
    clock::time_point devCheck{};                    // last lockdown query (zero: never)
    clock::time_point freeAt{};                      // last read of the free space (zero: never)
    std::shared_ptr<const installedApps> installed;  // replaced whole, never changed; null: no list yet
    clock::time_point installedAt{};                 // last refresh start or end (zero: never)
    bool installedLoading = false;                   // a refresh runs
    // The phone's own app icons by bundle identifier (checked PNGs), as the
    // last "/api/phone-apps" fetched them; replaced whole, never changed; null: none.
    std::shared_ptr<const iconImages> phoneIcons;
};

inline deviceFields& deviceOf(app& a) { return a.slot<deviceFields>(); }

}  // namespace velmora
