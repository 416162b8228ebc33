#pragma once
// Sign-in to an Apple ID with the two-factor step: one task per sign-in, whose
// phase the "login" section shows.
#include <string>

#include "core/app.h"

namespace velmora {

// Starts a sign-in on a thread of its own.
void runLogin(app& a, const std::string& email, const std::string& password, const std::string& code);

// A code for the sign-in whose ipatool is waiting for one; false when none waits.
bool handCode(app& a, const std::string& code);

}  // namespace velmora
