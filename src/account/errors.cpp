/*
 * Defines the account sentinels and wraps ipatool's text so that the error still matches one of
 * them.
 */
#include "account/errors.h"

namespace velmora {

const error errBadPassword = newError("bad password");
const error errNeed2FA = newError("need_2fa");
const error errCodeRejected = newError("two-factor code rejected");
const error errSignInRequired = newError("sign-in required");
const error errLicenseRequired = newError("license is required");
const error errStoreUnreachable = newError("store unreachable");
const error errStepTimeout = newError("sign-in step timed out");
const error errNoListVersions = newError("ipatool has no list-versions");

error ipatoolError(std::string text, const error& kind) {
    auto rep = std::make_shared<ipatoolFailure>(std::move(text));
    // Shares the sentinel's own object: is() compares identity, so a copy with the same text would
    // not match.
    rep->cause = kind.shared();
    return error(std::shared_ptr<const errorRep>(std::move(rep)));
}

}  // namespace velmora
