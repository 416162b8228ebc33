/*
 * Asks the account tool about the active profile's sign-in and records the answer in the shared
 * account fields and the saved profiles. A refresh holds a.opMu throughout but a.mu only around
 * field access, so the tool call, limited to 120 s, runs without a.mu. The active id may change
 * meanwhile, so it is compared again afterwards.
 */
#include "account/account_check.h"

#include <thread>

#include "account/errors.h"
#include "account/ipatool.h"
#include "account/profile_store.h"
#include "account/setup.h"
#include "base/log.h"
#include "platform/secret.h"

using namespace std::chrono_literals;

namespace velmora {

namespace {

// While the key store does not answer, the check runs again this often, at most this many times.
constexpr auto keyStoreRetryEvery = std::chrono::seconds(30);
constexpr int keyStoreRetries = 20;

}  // namespace

// Returns true for a lost sign-in even when id is no longer active; only the active account's
// details are cleared.
bool signInLost(app& a, const std::string& id, const error& err) {
    if (!is(err, errSignInRequired)) return false;
    std::lock_guard l(a.mu);
    accountFields& f = accountOf(a);
    if (f.activeID == id) f.acct.reset();
    return true;
}

void refreshAccount(app& a) {
    auto tool = toolOf(a);
    if (!tool || !tool->ready()) return;
    std::lock_guard op(a.opMu);
    accountFields& f = accountOf(a);
    std::string id;
    {
        std::lock_guard l(a.mu);
        id = f.activeID;
        if (id.empty()) {
            f.acctKnown = true;
            return;
        }
    }
    auto [ctx, cancel] = withTimeout(context::background(), 120s);
    auto res = runnerFor(a, id).info(ctx);
    cancel();
    if (sweepForgotten(a, id)) return;
    std::unique_lock l(a.mu);
    profile* p = findProfile(a, id);
    if (f.activeID != id || !p) return;
    // Twenty waits of 30 s give about ten minutes; the next such failure falls through and counts
    // as known. Only a successful check resets the count.
    if (!res.ok() && is(res.err, platform::errSecretStoreUnavailable) && f.keyStoreWaits < keyStoreRetries) {
        // The sign-in is not lost, only out of reach: the state says "checking"
        // and the check runs again later.
        f.keyStoreWaits++;
        f.acctKnown = false;
        logf("account: {}; checking again in {}", res.err.message(), durationText(keyStoreRetryEvery));
        l.unlock();
        std::thread([&a] {
            if (a.quitSignal.sleep(keyStoreRetryEvery)) refreshAccount(a);
        }).detach();
        return;
    }
    f.acctKnown = true;
    if (res.ok()) f.keyStoreWaits = 0;
    if (res.ok()) {
        f.acct = res.value;
        p->Name = res.value.Name;
        p->Email = res.value.Email;
        saveProfiles(a);
    } else if (!p->Email.empty() || is(res.err, platform::errSecretStoreUnavailable)) {
        // A profile with a saved e-mail, or an unreachable key store, keeps its profile; only the
        // loaded account is dropped.
        f.acct.reset();
    } else {
        f.acct.reset();
        if (!forget(a, id)) {
            f.activeID.clear();
            saveProfiles(a);
        }
    }
}

void startRefreshAccount(app& a) {
    std::thread([&a] { refreshAccount(a); }).detach();
}

}  // namespace velmora
