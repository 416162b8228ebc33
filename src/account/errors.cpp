#include "account/errors.h"

namespace velmora {

const error errBadPassword = newError("bad password");
const error errNeed2FA = newError("need_2fa");

}  // namespace velmora
