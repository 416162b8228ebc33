#pragma once
// The account feature's fields of `app`, guarded by app::mu unless noted.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account/types.h"
#include "base/context.h"
#include "core/app.h"

namespace velmora {

class ipatool;

// A running sign-in's wait for the two-factor code the user types.
struct codeWait {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> code;  // guarded by mu
};

struct accountFields {
    std::shared_ptr<velmora::ipatool> tool;  // set at registration; the object guards itself
    // Called (holding opMu, not mu) after setup fetched ipatool: the sign-in
    // code marks the account unknown and checks it again in the background.
    std::function<void(app&)> onIpatoolFetched;

    // Profiles and sign-in.
    std::vector<profile> profiles;
    std::string activeID;
    std::optional<account> acct;  // the signed-in account of the active profile
    bool acctKnown = false;       // the active profile's sign-in state has been checked
    loginState login;
    cancelFunc loginStop;         // cancels the running sign-in
    int64_t logins = 0;           // successful sign-ins since start
    int keyStoreWaits = 0;        // checks put off because the key store did not answer
    std::optional<pendingLogin> pending;
    std::shared_ptr<codeWait> codeWaiting;  // set while ipatool waits for the code ("need_code")
    uint64_t loginGen = 0;                  // the newest sign-in task; an older one changes nothing

    // Set by the catalog (unset means skipped): the artwork of a purchase list.
    std::function<void(const context&, std::vector<ownedApp>&)> attachIcons;
    // Set by the catalog (unset: none), called with mu held: the apps the
    // ownership checks found on this profile's Apple ID.
    std::function<std::vector<ownedApp>(app&, const std::string& profileID)> knownOwned;
    // Set by the catalog: called with mu held when a profile becomes the active one.
    std::function<void(app&)> onActivate;
};

inline accountFields& accountOf(app& a) { return a.slot<accountFields>(); }

}  // namespace velmora
