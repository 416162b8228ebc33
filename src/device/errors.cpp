/*
 * Defines the sentinel errors that callers match by identity, and sorts a failure into one of
 * those, a cancellation, or a link failure.
 */
#include "device/errors.h"

#include "base/context.h"

namespace velmora {

const error errNoUsbmuxd = newError("no_usbmuxd");
const error errNoDevice = newError("no_device");
const error errNotPaired = newError("not_paired");
const error errLocked = newError("locked");
const error errNotTrusted = newError("not_trusted");
const error errAppListTooLong = newError("app_list_too_long");

error asLinkFailure(const error& err) {
    if (!err) return err;
    for (const error& s : {errNoUsbmuxd, errNoDevice, errNotPaired, errLocked, errNotTrusted, errAppListTooLong,
                           contextCanceled})
        if (is(err, s)) return err;
    // An error that already is a link failure passes through, so repeated calls add no second
    // layer.
    if (as<deviceLinkError>(err)) return err;
    return wrapAs<deviceLinkError>("%w", err);
}

}  // namespace velmora
