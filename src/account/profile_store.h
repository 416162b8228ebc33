#pragma once
// Saved Apple IDs (profiles): profiles.json, each profile's folder, and the
// ipatool that runs in it.
#include <mutex>
#include <string>

#include "account/fields.h"
#include "account/runner.h"
#include "account/types.h"
#include "base/json.h"
#include "core/app.h"

namespace velmora {

// ipatool for a profile of this app.
ipatoolRunner runnerFor(app& a, const std::string& id);
std::string profileHome(const app& a, const std::string& id);
// Takes opMu unless ctx ends first (then the lock is not owned).
std::unique_lock<std::mutex> lockOp(app& a, const context& ctx);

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

// A profile as profiles.json keeps it; masked: as the page shows it.
json profileJSON(const profile& p, bool masked);

}  // namespace velmora
