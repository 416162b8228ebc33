#pragma once
// What the page advises for a device problem: how to get the phone talking
// depends on the system (Apple's own driver on macOS, the usbmuxd service on
// Linux).
#include <string>

namespace velmora::platform {

// The advice for a device problem code ("no_usbmuxd", "no_device",
// "not_paired", "not_trusted", "locked", "other"); an unknown or empty code
// gets the "no_device" advice.
std::string deviceAdvice(const std::string& problem);

}  // namespace velmora::platform
