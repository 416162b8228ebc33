#pragma once
// Account errors, recognised by identity (is(), as<>()) also when wrapped.
#include <string>

#include "base/error.h"

namespace velmora {

extern const error errBadPassword;      // "bad password"
extern const error errNeed2FA;          // "need_2fa"
extern const error errCodeRejected;     // a two-factor code was typed and Apple refused the sign-in
extern const error errSignInRequired;   // the saved sign-in is gone or expired
extern const error errLicenseRequired;  // the Apple ID has no licence for the app
extern const error errStoreUnreachable; // ipatool could not reach Apple's servers
extern const error errStepTimeout;      // a sign-in step got no answer in time
extern const error errNoListVersions;   // the ipatool in use is too old for ownership checks

// What ipatool said when a run failed (its own error text, its console text, or
// how it ended). The text is outside text: it goes to the log, never to the user
// as is. cause, when set, is the sentinel the text was recognised as.
struct ipatoolFailure : errorRep {
    using errorRep::errorRep;
};
error ipatoolError(std::string text, const error& kind = {});

}  // namespace velmora
