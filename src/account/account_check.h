#pragma once
// Whether the active profile is still signed in.
#include <string>

#include "base/error.h"
#include "core/app.h"

namespace velmora {

// True (and the active account cleared when it is this profile) when err says
// the profile must sign in again. Takes mu.
bool signInLost(app& a, const std::string& id, const error& err);

// Checks whether the active profile is still signed in (blocking; takes opMu).
// While the key store does not answer, the check is put off and runs again.
void refreshAccount(app& a);
// The same on a thread of its own.
void startRefreshAccount(app& a);

}  // namespace velmora
