#pragma once
// The device link's sentinel errors, recognised by identity (is()) also when
// wrapped. The services' own typed errors are declared with each service.
#include "base/error.h"

namespace velmora {

extern const error errNoUsbmuxd;   // "no_usbmuxd"
extern const error errNoDevice;    // "no_device"
extern const error errNotPaired;   // "not_paired"
extern const error errLocked;      // "locked"
extern const error errNotTrusted;  // "not_trusted"
// The phone's list of installed apps went past its limits (entries, bytes or time).
extern const error errAppListTooLong;  // "app_list_too_long"

// The way to the phone (usbmuxd, lockdown, its TLS, starting a service) failed
// or the other side broke its protocol. The text is the failure's own; the
// cause is kept, so a sentinel or a cancellation below it still decides.
struct deviceLinkError : errorRep {
    using errorRep::errorRep;
};
// err as a deviceLinkError, unless it is one of the sentinels above or a
// cancellation, which say more on their own (a passed deadline is a link failure).
error asLinkFailure(const error& err);

}  // namespace velmora
