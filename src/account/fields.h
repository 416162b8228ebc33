#pragma once
// The account feature's fields of `app`, guarded by app::mu unless noted.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/types.h"
#include "base/context.h"
#include "core/app.h"

namespace velmora {

class ipatool;

struct accountFields {
    std::shared_ptr<velmora::ipatool> tool;  // set at registration; the object guards itself
    std::string appleCached;                 // the Apple-services state, remembered for 4 s
    clock::time_point appleChecked{};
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
    std::optional<pendingLogin> pending;

    // Set by the catalog (unset means skipped): the artwork of a purchase list.
    std::function<void(const context&, std::vector<ownedApp>&)> attachIcons;
    // Set by the catalog: called with mu held when a profile becomes the active one.
    std::function<void(app&)> onActivate;
};

inline accountFields& accountOf(app& a) { return a.slot<accountFields>(); }

}  // namespace velmora
