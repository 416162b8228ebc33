#pragma once
// The device watcher: picks the device to work with, reads what it is through
// lockdown, turns failures into problem codes and keeps the list of the user
// apps installed on it. Publishes "device", "deviceSession" and "installed".
#include <string>

#include "core/app.h"
#include "device/fields.h"
#include "device/types.h"

namespace velmora {

// "no_usbmuxd", "no_device", "not_paired", "locked", "not_trusted" by identity
// (through wrapping), else "other".
std::string problemCode(const error& err);

// The phone's free bytes through a lockdown session of its own, -1 when unknown.
int64_t readFreeSpace(const usbDevice& dev, const context& ctx = context::background());

// Name, iOS version, model and free space through lockdown; a failure to open the session
// becomes Problem and Detail. Never fails.
deviceInfo queryDevice(const usbDevice& dev, const context& ctx = context::background());

// One pass of the watcher; deviceLoop runs it every 2 seconds until ctx ends
// (the application's loop never ends). The device calls end with ctx.
void pollDevice(app& a, const context& ctx = context::background());
void deviceLoop(app& a, const context& ctx = context::background());
// One refresh of the installed-app map; dropped when the device or the stamp changed meanwhile.
void refreshInstalled(app& a, const usbDevice& dev, uint64_t session, clock::time_point stamp,
                      const context& ctx = context::background());

// The "device" member: keys in a fixed order, empty strings left out.
json deviceJSON(const deviceInfo& d);

// Registers the state sections; starts the loop on a thread of its own.
void registerDeviceWatcher(app& a);
void startDeviceWatcher(app& a);

// Installed-app refreshes whose threads have not finished yet.
int runningRefreshes();

}  // namespace velmora
