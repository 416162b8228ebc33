#include "device/errors.h"

namespace velmora {

const error errNoUsbmuxd = newError("no_usbmuxd");
const error errNoDevice = newError("no_device");
const error errNotPaired = newError("not_paired");
const error errLocked = newError("locked");
const error errNotTrusted = newError("not_trusted");
const error errAppListTooLong = newError("app_list_too_long");

}  // namespace velmora
