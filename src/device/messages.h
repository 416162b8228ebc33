#pragma once
// The user's messages for the errors of the device link and the installer.

namespace velmora {

// Adds the device rows to `friendly` (core/messages.h).
void registerDeviceMessages();

}  // namespace velmora
