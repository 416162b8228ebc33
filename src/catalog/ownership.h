#pragma once
// Which catalog apps (and apps found on the phone) the active profile's Apple
// ID owns: one ipatool "list-versions" at a time in the background, results
// kept per profile in "catalog.json", reported in the "catalog" section.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "account/runner.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "catalog/fields.h"
#include "device/phone_apps.h"

namespace velmora {

// Whether the account of runner owns the app ("license is required" means no).
result<bool> owns(const ipatoolRunner& runner, const context& ctx, int64_t appID);

inline constexpr int64_t recheckNotOwned = 7 * 24 * 3600;  // seconds
inline constexpr int64_t recheckUnknown = 6 * 3600;
inline constexpr size_t maxPhoneChecks = 60;

// The wait after the n-th failing check in a row: 2 minutes, doubling, at most 30.
wallClock::duration failureWait(int failures);

// The app to check next (unchecked first, then not-owned after 7 days, then
// failed checks after 6 hours), or none. now in seconds since 1970.
std::optional<catalogApp> nextToCheck(const std::vector<catalogApp>& list, const entryMap& entries, int64_t now);

// The profile's "catalog.json".
std::string catalogPath(app& a, const std::string& profileID);
// With mu held: the profile's entries, read from its file on first use.
entryMap& catalogEntries(app& a, const std::string& profileID);
json entriesJSON(const entryMap& m);

// One check; true when one was done.
bool checkNextCatalog(app& a);
// Forever: a check, then 1 s (after a check) or 10 s, or until catalogKick.
void catalogLoop(app& a);
// With mu held: no wait before the next check, and the loop woken.
void wakeCatalog(app& a);

// With mu held: the phone's apps to check too (none that are known to be the
// account's; at most 60 without an entry).
void setPhoneChecks(app& a, const std::vector<phoneApp>& apps);
// With mu held: the apps the checks found on the profile's Apple ID, named from
// the catalog and the phone's apps.
std::vector<ownedApp> ownedByChecks(app& a, const std::string& profileID);
// With mu held: the "catalog" section.
json catalogState(app& a);

}  // namespace velmora
