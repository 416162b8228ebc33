#pragma once
// The account feature's routes, state sections and start-up.
#include "core/app.h"

namespace velmora {

class router;

// The "account", "profiles", "login" and "logins" sections.
void addAccountState(app& a);
// "/api/login", "/api/login/cancel", "/api/profile/switch|rename|delete".
void addProfileRoutes(router& r);

// Routes, state sections and user messages of profiles, sign-in and downloads.
void registerAccount(app& a, router& r);
// Start-up: profiles.json, and what an interrupted download left behind.
void loadAccount(app& a);

}  // namespace velmora
