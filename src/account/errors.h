#pragma once
// Sign-in errors, recognised by identity (is()) also when wrapped.
#include "base/error.h"

namespace velmora {

extern const error errBadPassword;  // "bad password"
extern const error errNeed2FA;      // "need_2fa"

}  // namespace velmora
