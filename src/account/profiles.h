#pragma once
// Saved Apple IDs (profiles), sign-in with the two-factor step, the account
// check, and their routes and state sections.
#include <memory>
#include <string>
#include <vector>

#include "account/fields.h"
#include "account/runner.h"
#include "account/types.h"
#include "core/app.h"

namespace velmora {

class router;
struct stateBuild;

// ipatool for a profile of this app.
ipatoolRunner runnerFor(app& a, const std::string& id);
std::string profileHome(const app& a, const std::string& id);

// With mu held.
profile* findProfile(app& a, const std::string& id);
profile* profileByEmail(app& a, const std::string& email);
void saveProfiles(app& a);
void activate(app& a, const profile& p);
error forget(app& a, const std::string& id);
void rememberLogin(app& a, const std::string& id, const account& acc);
void dropPending(app& a);

// After an ipatool run for profile id, without mu held: when the profile was
// deleted meanwhile, the home the run re-created (and what it wrote) goes too.
// True when it was deleted.
bool sweepForgotten(app& a, const std::string& id);

// profiles.json and the migration of the one-account "ipatool-home" layout.
void loadProfiles(app& a);

// True (and the active account cleared when it is this profile) when err says
// the profile must sign in again. Takes mu.
bool signInLost(app& a, const std::string& id, const error& err);

// Checks whether the active profile is still signed in (blocking; takes opMu).
void refreshAccount(app& a);
// The same on a thread of its own.
void startRefreshAccount(app& a);

// Starts a sign-in on a thread of its own.
void runLogin(app& a, const std::string& email, const std::string& password, const std::string& code);

// The "account", "profiles", "login" and "logins" sections.
void addAccountState(app& a);
// "/api/login", "/api/login/cancel", "/api/profile/switch|rename|delete".
void addProfileRoutes(router& r);

// Routes, state sections and user messages of profiles, sign-in and downloads.
void registerAccount(app& a, router& r);
// Start-up: profiles.json, and what an interrupted download left behind.
void loadAccount(app& a);

// Takes opMu unless ctx ends first (then the lock is not owned).
std::unique_lock<std::mutex> lockOp(app& a, const context& ctx);

}  // namespace velmora
