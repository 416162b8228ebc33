#pragma once
// Device errors, recognised by identity (is()) also when wrapped.
#include <string>

#include "core/error.h"

namespace velmora {

extern const error errNoUsbmuxd;   // "no_usbmuxd"
extern const error errNoDevice;    // "no_device"
extern const error errNotPaired;   // "not_paired"
extern const error errLocked;      // "locked"
extern const error errNotTrusted;  // "not_trusted"

// A failure reported by the phone's installation service.
struct installError : errorRep {
    installError(std::string code, std::string desc)
        : errorRep(desc.empty() ? code : code + ": " + desc), Code(std::move(code)), Desc(std::move(desc)) {}
    std::string Code;
    std::string Desc;
};

}  // namespace velmora
